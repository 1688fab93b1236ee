#include "carried/fastboot/tool.h"

#include <cstdio>
#include <cstdlib>

#include "carried/fastboot/driver.h"
#include "carried/fastboot/tcp_transport.h"

namespace fastboot {
namespace {

constexpr char kHelp[] =
    "usage: fastboot [OPTION...] COMMAND...\n"
    "\n"
    "commands:\n"
    " devices [-l]               List USB devices in fastboot mode (-l: with device paths).\n"
    " getvar NAME                Show a bootloader variable; 'getvar all' shows them all.\n"
    " flash PARTITION FILE       Write FILE to PARTITION.\n"
    " erase PARTITION            Erase PARTITION.\n"
    " boot FILE                  Download FILE and boot it without flashing.\n"
    " oem ARGS...                Send a vendor command.\n"
    " continue                   Continue with the normal boot.\n"
    " reboot [bootloader|recovery|fastboot]\n"
    "                            Reboot the device, or into the bootloader, recovery or\n"
    "                            userspace fastboot.\n"
    " help                       Show this help.\n"
    "\n"
    "options:\n"
    " -s SERIAL                  Use the USB device with this serial number, or a device on\n"
    "                            the network: tcp:HOST[:PORT] (port 5554 by default;\n"
    "                            IPv6 in brackets: tcp:[fe80::1]:5554).\n"
    "                            ANDROID_SERIAL gives a default.\n"
    " -l                         With devices: show device paths.\n"
    " --version                  Show the version.\n"
    " -h, --help                 Show this help.\n"
    "\n"
    "Commands may follow one another: fastboot flash boot boot.img reboot\n"
    "fastboot waits up to 30 seconds for the device to appear (FASTBOOT_WAIT_SECONDS sets\n"
    "another limit), and up to 30 seconds for each answer of the device.\n"
    "Images must fit in the device's max-download-size: sparse images are not supported.\n"
    "Exit code 0 when every command succeeded, 1 otherwise.\n";

std::string Format(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}

class Session {
  public:
    Session(Environment& env, Transport& transport)
        : env_(env),
          driver_(transport, Driver::Callbacks{
                                 [this](std::string_view line) { Info(line); },
                                 [this](std::string_view text) { env_.Err(text); },
                             }) {}

    Driver& driver() { return driver_; }

    // A status line: "Sending 'boot' (4 KB)   OKAY [  0.012s]".
    void Begin(const std::string& what) {
        if (!what.empty()) env_.Err(what + "   ");
        started_ = env_.Seconds();
    }

    // Ends the status line; false (after printing the failure) when r failed.
    bool End(const Result& r) {
        if (r.ok()) {
            env_.Err(Format("OKAY [%7.3fs]\n", env_.Seconds() - started_));
            return true;
        }
        ReportFailure(r);
        return false;
    }

    void ReportFailure(const Result& r) {
        if (r.kind == Result::Kind::kFail) {
            env_.Err("FAILED (remote: '" + Printable(r.text) + "')\n");
        } else {
            env_.Err("FAILED (" + r.text + ")\n");
        }
        env_.Err("fastboot: error: Command failed\n");
    }

  private:
    void Info(std::string_view line) { env_.Err("(bootloader) " + Printable(line) + "\n"); }

    Environment& env_;
    Driver driver_;
    double started_ = 0;
};

int Usage(Environment& env, const std::string& message) {
    env.Err("fastboot: error: " + message + "\n");
    env.Err("Run 'fastboot help' for the commands.\n");
    return 1;
}

int WaitSeconds(Environment& env) {
    std::string value = env.GetEnv("FASTBOOT_WAIT_SECONDS");
    if (value.empty()) return kDefaultWaitSeconds;
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end || n < 0 || n > 3600) return kDefaultWaitSeconds;
    return static_cast<int>(n);
}

// Finds the device (waiting a bounded time); nullptr after printing why not.
std::unique_ptr<Transport> OpenDevice(Environment& env, const std::string& serial) {
    double deadline = env.Seconds() + WaitSeconds(env);
    bool announced = false;
    auto announce = [&](const std::string& what) {
        if (!announced) env.Err("< waiting for " + what + " >\n");
        announced = true;
    };
    if (serial.rfind("udp:", 0) == 0) {
        env.Err("fastboot: error: the UDP transport is not supported; use tcp:HOST[:PORT]\n");
        return nullptr;
    }
    if (serial.rfind("tcp:", 0) == 0) {
        std::string host;
        int port = 0;
        std::string error;
        if (!ParseTcpAddress(std::string_view(serial).substr(4), &host, &port, &error)) {
            env.Err("fastboot: error: bad network address '" + serial + "' (" + error + ")\n");
            return nullptr;
        }
        for (;;) {
            bool retry = false;
            std::string error;
            std::unique_ptr<Transport> t = env.OpenTcp(host, port, &retry, &error);
            if (t) return t;
            if (!retry) {
                env.Err("fastboot: error: " + error + "\n");
                return nullptr;
            }
            if (env.Seconds() >= deadline) {
                env.Err("fastboot: error: nothing answered at " + serial + " (" + error + ")\n");
                return nullptr;
            }
            announce(serial);
            env.Sleep(1000);
        }
    }
    for (;;) {
        std::vector<UsbDevice> found;
        for (UsbDevice& d : env.ListUsb()) {
            if (serial.empty() || d.serial == serial) found.push_back(std::move(d));
        }
        if (found.size() > 1 && serial.empty()) {
            env.Err("fastboot: error: more than one device; choose one with -s SERIAL\n");
            return nullptr;
        }
        if (!found.empty()) {
            std::string error;
            std::unique_ptr<Transport> t = env.OpenUsb(found.front(), &error);
            if (t) return t;
            env.Err("fastboot: error: cannot open " +
                    (found.front().serial.empty() ? found.front().path : found.front().serial) +
                    ": " + error + "\n");
            return nullptr;
        }
        if (env.Seconds() >= deadline) {
            env.Err("fastboot: error: no device in fastboot mode found within " +
                    std::to_string(WaitSeconds(env)) + " s\n");
            return nullptr;
        }
        announce(serial.empty() ? "any device" : serial);
        env.Sleep(1000);
    }
}

struct Step {
    std::string name;               // the command word
    std::vector<std::string> args;  // its arguments
};

// The command a step sends that holds its arguments, or "" for steps whose commands are fixed
// (download:%08x, boot, continue, reboot-...).
std::string ArgumentCommand(const Step& step) {
    if (step.name == "getvar" || step.name == "flash" || step.name == "erase") {
        return step.name + ":" + step.args[0];
    }
    if (step.name == "oem") {
        std::string line = "oem";
        for (const std::string& arg : step.args) line += " " + arg;
        return line;
    }
    return {};
}

int ListDevices(Environment& env, bool longForm) {
    for (const UsbDevice& d : env.ListUsb()) {
        std::string serial = d.serial.empty() ? "????????????" : d.serial;
        if (longForm) {
            char line[64];
            std::snprintf(line, sizeof(line), "%-22s", serial.c_str());
            env.Out(std::string(line) + " fastboot " + d.path + "\n");
        } else {
            env.Out(serial + "\tfastboot\n");
        }
    }
    return 0;
}

// Downloads a file, checking it against max-download-size first.
bool SendFile(Environment& env, Session& s, const std::string& file, const std::string& label) {
    uint64_t size = 0;
    std::string error;
    if (!env.FileSize(file, &size, &error)) {
        env.Err("fastboot: error: cannot read '" + file + "': " + error + "\n");
        return false;
    }
    Result max = s.driver().GetVar("max-download-size");
    uint64_t limit = 0xFFFFFFFFull;
    if (max.kind == Result::Kind::kError) {
        env.Err("getvar:max-download-size    ");
        s.ReportFailure(max);
        return false;
    }
    // Very old bootloaders answer an unknown variable with an empty OKAY: no known limit, as
    // with FAIL.
    if (max.ok() && !TrimValue(max.text).empty() && !ParseSizeVariable(max.text, &limit)) {
        env.Err("fastboot: error: the device gave a malformed max-download-size: '" +
                Printable(max.text) + "'\n");
        return false;
    }
    if (size > limit) {
        env.Err("fastboot: error: '" + file + "' is " + std::to_string(size) +
                " bytes, more than the device accepts in one download (max-download-size " +
                std::to_string(limit) +
                " bytes); splitting it into sparse images is not supported\n");
        return false;
    }
    std::vector<uint8_t> data;
    if (!env.ReadFile(file, &data, &error)) {
        env.Err("fastboot: error: cannot read '" + file + "': " + error + "\n");
        return false;
    }
    s.Begin("Sending '" + label + "' (" + std::to_string(data.size() / 1024) + " KB)");
    return s.End(s.driver().Download(data.data(), data.size()));
}

bool RunStep(Environment& env, Session& s, const Step& step) {
    const std::string& cmd = step.name;
    const std::vector<std::string>& a = step.args;
    if (cmd == "getvar") {
        Result r = s.driver().Command(ArgumentCommand(step));
        if (r.ok()) {
            env.Err(a[0] + ": " + Printable(r.text) + "\n");
            return true;
        }
        env.Err("getvar:" + a[0] + "    ");
        s.ReportFailure(r);
        return false;
    }
    if (cmd == "flash") {
        if (!SendFile(env, s, a[1], a[0])) return false;
        s.Begin("Writing '" + a[0] + "'");
        return s.End(s.driver().Command(ArgumentCommand(step)));
    }
    if (cmd == "boot") {
        if (!SendFile(env, s, a[0], "boot.img")) return false;
        s.Begin("Booting");
        return s.End(s.driver().Command("boot"));
    }
    if (cmd == "erase") {
        s.Begin("Erasing '" + a[0] + "'");
        return s.End(s.driver().Command(ArgumentCommand(step)));
    }
    if (cmd == "oem") {
        s.Begin("");
        return s.End(s.driver().Command(ArgumentCommand(step)));
    }
    if (cmd == "continue") {
        s.Begin("Resuming boot");
        return s.End(s.driver().Command("continue"));
    }
    // reboot [target]
    if (a.empty()) {
        s.Begin("Rebooting");
        return s.End(s.driver().Command("reboot"));
    }
    s.Begin("Rebooting into " + a[0]);
    return s.End(s.driver().Command("reboot-" + a[0]));
}

}  // namespace

int RunFastboot(const std::vector<std::string>& args, Environment& env) {
    std::string serial = env.GetEnv("ANDROID_SERIAL");
    bool longForm = false;
    std::vector<Step> steps;
    bool listDevices = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto need = [&](size_t count, const char* usage) -> bool {
            if (args.size() - i - 1 < count) {
                Usage(env, std::string("'") + arg + "' needs " + usage);
                return false;
            }
            return true;
        };
        if (arg == "-s") {
            if (i + 1 >= args.size()) return Usage(env, "-s needs a serial number");
            serial = args[++i];
        } else if (arg == "-l") {
            longForm = true;
        } else if (arg == "--version") {
            env.Out(std::string("fastboot version ") + kToolVersion + "\n");
            return 0;
        } else if (arg == "help" || arg == "-h" || arg == "--help") {
            env.Out(kHelp);
            return 0;
        } else if (arg == "devices") {
            listDevices = true;
        } else if (arg == "getvar" || arg == "erase" || arg == "boot") {
            if (!need(1, arg == "boot" ? "a FILE" : arg == "getvar" ? "a NAME" : "a PARTITION")) {
                return 1;
            }
            steps.push_back({arg, {args[i + 1]}});
            ++i;
        } else if (arg == "flash") {
            if (!need(2, "a PARTITION and a FILE")) return 1;
            steps.push_back({arg, {args[i + 1], args[i + 2]}});
            i += 2;
        } else if (arg == "oem") {
            if (!need(1, "the vendor command")) return 1;
            steps.push_back({arg, std::vector<std::string>(args.begin() + i + 1, args.end())});
            i = args.size();
        } else if (arg == "continue") {
            steps.push_back({arg, {}});
        } else if (arg == "reboot" || arg == "reboot-bootloader") {
            Step step{"reboot", {}};
            if (arg == "reboot-bootloader") {
                step.args.push_back("bootloader");
            } else if (i + 1 < args.size() &&
                       (args[i + 1] == "bootloader" || args[i + 1] == "recovery" ||
                        args[i + 1] == "fastboot")) {
                step.args.push_back(args[++i]);
            }
            steps.push_back(step);
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage(env, "unknown option '" + arg + "'");
        } else {
            return Usage(env, "unknown command '" + arg + "'");
        }
    }
    if (listDevices) {
        if (!steps.empty()) return Usage(env, "devices cannot be combined with other commands");
        return ListDevices(env, longForm);
    }
    if (steps.empty()) {
        env.Err(kHelp);
        return 1;
    }
    for (const Step& step : steps) {
        for (const std::string& a : step.args) {
            for (unsigned char c : a) {
                if (c < 0x20 || c == 0x7F) {
                    return Usage(
                        env, "control characters are not allowed in '" + step.name + "' arguments");
                }
            }
        }
    }
    // Every command must fit in the 64 bytes old bootloaders accept; one that does not is
    // refused before anything is sent, not after an image went out.
    for (const Step& step : steps) {
        std::string command = ArgumentCommand(step);
        if (command.size() > kMaxCommandSize) {
            env.Err("fastboot: error: command '" + command + "' is " +
                    std::to_string(command.size()) + " bytes; bootloaders accept at most " +
                    std::to_string(kMaxCommandSize) + "\n");
            return 1;
        }
    }
    // A file that cannot be read is reported at once, not after waiting for a device.
    for (const Step& step : steps) {
        if (step.name != "flash" && step.name != "boot") continue;
        const std::string& file = step.args.back();
        uint64_t size = 0;
        std::string error;
        if (!env.FileSize(file, &size, &error)) {
            env.Err("fastboot: error: cannot read '" + file + "': " + error + "\n");
            return 1;
        }
    }
    double start = env.Seconds();
    std::unique_ptr<Transport> transport = OpenDevice(env, serial);
    if (!transport) return 1;
    Session session(env, *transport);
    for (const Step& step : steps) {
        if (!RunStep(env, session, step)) return 1;
    }
    env.Err(Format("Finished. Total time: %.3fs\n", env.Seconds() - start));
    return 0;
}

}  // namespace fastboot
