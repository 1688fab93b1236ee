/*
 * Implements the fastboot command line: RunFastboot parses the arguments into Options and an
 * ordered list of Steps, then checks offline everything it can (control characters, command
 * lengths, the files to send). Only after that does it wait for a USB or TCP device through
 * Platform and run the steps in order. Session wraps the Driver and prints each timed status line
 * or failure. Runner turns each Step into driver commands, resolving slot suffixes, the download
 * limit, sparse splitting and the vbmeta flag patch. The first failing step ends the run with exit
 * code 1, and later steps are not attempted.
 */
#include "carried/fastboot/tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "carried/fastboot/driver.h"
#include "carried/fastboot/tcp_transport.h"

namespace fastboot {
namespace {

// Printed to standard output for help, -h and --help with exit code 0, and to the error stream
// with exit code 1 when the arguments name no command at all.
constexpr char kHelp[] =
    "usage: fastboot [OPTION...] COMMAND...\n"
    "\n"
    "commands:\n"
    " devices [-l]               List USB devices in fastboot mode (-l: with device paths).\n"
    " getvar NAME                Show a bootloader variable; 'getvar all' shows them all.\n"
    " flash PARTITION FILE       Write FILE (a plain or an Android sparse image) to PARTITION.\n"
    " erase PARTITION            Erase PARTITION.\n"
    " boot FILE                  Download FILE and boot it without flashing.\n"
    " set_active SLOT            Make SLOT (a, b, ...) the active slot.\n"
    " flashing lock|unlock       Lock or unlock the bootloader for flashing.\n"
    " flashing lock_critical|unlock_critical\n"
    "                            Lock or unlock the 'critical' bootloader partitions.\n"
    " flashing get_unlock_ability\n"
    "                            Ask whether unlocking is allowed (1) or not (0).\n"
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
    " -w                         Erase userdata, cache and metadata (those the device has)\n"
    "                            after flashing; they are not formatted.\n"
    " -S SIZE[K|M|G]             Send images larger than SIZE as sparse parts of at most\n"
    "                            SIZE (the device's max-download-size always applies).\n"
    " --slot SLOT                Flash or erase slotted partitions in SLOT: a letter, 'all'\n"
    "                            or 'other' (default: the active slot).\n"
    " --disable-verity           When flashing vbmeta, set its flag that disables verity.\n"
    " --disable-verification     When flashing vbmeta, set its flag that disables\n"
    "                            verification.\n"
    " --version                  Show the version.\n"
    " -h, --help                 Show this help.\n"
    "\n"
    "Commands may follow one another: fastboot flash boot boot.img reboot\n"
    "fastboot waits for the device until it appears (Ctrl+C stops it; FASTBOOT_WAIT_SECONDS\n"
    "sets a limit), and up to 30 seconds for each answer of the device.\n"
    "An image larger than the device's max-download-size is sent in sparse parts.\n"
    "Exit code 0 when every command succeeded, 1 otherwise.\n";

// snprintf truncates anything past 63 characters, so this suits only short formats of a single
// double, like the two used in this file.
std::string Format(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}

// started_ holds the clock reading from the latest Begin, so each End reports the time since its
// own Begin; Begin and End must be called in pairs.
class Session {
  public:
    // The driver's info lines are prefixed with "(bootloader) " and made printable; its other text
    // goes to the error stream unchanged. Both callbacks capture this Session.
    Session(Platform& platform, Transport& transport)
        : platform_(platform),
          driver_(transport, Driver::Callbacks{
                                 [this](std::string_view line) { Info(line); },
                                 [this](std::string_view text) { platform_.WriteErr(text); },
                             }) {}

    Driver& driver() { return driver_; }

    // A status line: "Sending 'boot' (4 KB)   OKAY [  0.012s]".
    void Begin(const std::string& what) {
        // With an empty label nothing is printed, but the timing still starts; oem and flashing
        // steps therefore show only the driver's info lines followed by "OKAY [...]".
        if (!what.empty()) platform_.WriteErr(what + "   ");
        started_ = platform_.Seconds();
    }

    // Ends the status line; false (after printing the failure) when r failed.
    bool End(const Result& r) {
        if (r.ok()) {
            // %7.3f pads the elapsed seconds to seven columns: a start at 10.000 and an end at
            // 10.012 print "OKAY [  0.012s]".
            platform_.WriteErr(Format("OKAY [%7.3fs]\n", platform_.Seconds() - started_));
            return true;
        }
        ReportFailure(r);
        return false;
    }

    void ReportFailure(const Result& r) {
        // kFail carries the device's own reply, which goes through Printable because it comes from
        // the device. Other kinds carry locally made text, which is printed as it is.
        if (r.kind == Result::Kind::kFail) {
            platform_.WriteErr("FAILED (remote: '" + Printable(r.text) + "')\n");
        } else {
            platform_.WriteErr("FAILED (" + r.text + ")\n");
        }
        platform_.WriteErr("fastboot: error: Command failed\n");
    }

  private:
    void Info(std::string_view line) {
        platform_.WriteErr("(bootloader) " + Printable(line) + "\n");
    }

    Platform& platform_;
    Driver driver_;
    double started_ = 0;
};

// Always returns 1, so callers can return its result directly as the exit code.
int Usage(Platform& platform, const std::string& message) {
    platform.WriteErr("fastboot: error: " + message + "\n");
    platform.WriteErr("Run 'fastboot help' for the commands.\n");
    return 1;
}

// FASTBOOT_WAIT_SECONDS (0 to 3600) bounds the wait for a device; without it fastboot waits
// until the device appears or the user presses Ctrl+C, as Debian's does. -1: no bound.
int WaitSeconds(Platform& platform) {
    std::string value = platform.Environment("FASTBOOT_WAIT_SECONDS");
    // An unset or empty variable means an unbounded wait.
    if (value.empty()) return -1;
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    // Anything but a whole number in 0..3600 also falls back to -1 rather than failing. strtol
    // skips leading blanks, so "30" and " 30" both give 30, while "30s" and "-5" give -1.
    if (end == value.c_str() || *end || n < 0 || n > 3600) return -1;
    return static_cast<int>(n);
}

// Finds the device, waiting for it; nullptr after printing why not.
std::unique_ptr<Transport> OpenDevice(Platform& platform, const std::string& serial) {
    const int waitSeconds = WaitSeconds(platform);
    const double started = platform.Seconds();
    // With a limit of 0, the first failed attempt already counts as expired, so exactly one
    // attempt is made.
    auto expired = [&] { return waitSeconds >= 0 && platform.Seconds() >= started + waitSeconds; };
    bool announced = false;
    // Prints the waiting line only once, however many retries follow.
    auto announce = [&](const std::string& what) {
        if (!announced) platform.WriteErr("< waiting for " + what + " >\n");
        announced = true;
    };
    // udp: addresses are refused at once and never reach the USB lookup.
    if (serial.rfind("udp:", 0) == 0) {
        platform.WriteErr(
            "fastboot: error: the UDP transport is not supported; use tcp:HOST[:PORT]\n");
        return nullptr;
    }
    if (serial.rfind("tcp:", 0) == 0) {
        std::string host;
        int port = 0;
        std::string error;
        // substr(4) drops the "tcp:" prefix, so "tcp:host:5555" passes "host:5555" to the parser.
        if (!ParseTcpAddress(std::string_view(serial).substr(4), &host, &port, &error)) {
            platform.WriteErr("fastboot: error: bad network address '" + serial + "' (" + error +
                              ")\n");
            return nullptr;
        }
        for (;;) {
            bool retry = false;
            std::string error;
            // OpenTcp sets retry for failures worth trying again. Any other failure ends the
            // lookup at once.
            std::unique_ptr<Transport> t = platform.OpenTcp(host, port, &retry, &error);
            if (t) return t;
            if (!retry) {
                platform.WriteErr("fastboot: error: " + error + "\n");
                return nullptr;
            }
            // Expiry is checked before announcing, so a zero limit fails without printing a
            // waiting line.
            if (expired()) {
                platform.WriteErr("fastboot: error: nothing answered at " + serial + " (" + error +
                                  ")\n");
                return nullptr;
            }
            announce(serial);
            platform.Sleep(1000);
        }
    }
    for (;;) {
        std::vector<UsbDevice> found;
        // Without a serial every listed device matches; with one, only devices whose serial is
        // equal match.
        for (UsbDevice& d : platform.ListUsb()) {
            if (serial.empty() || d.serial == serial) found.push_back(std::move(d));
        }
        // Without a serial, two devices are an error instead of a guess. With a serial, several
        // matches fall through and the first is used.
        if (found.size() > 1 && serial.empty()) {
            platform.WriteErr("fastboot: error: more than one device; choose one with -s SERIAL\n");
            return nullptr;
        }
        if (!found.empty()) {
            std::string error;
            // A device that was found but cannot be opened is not retried; the error names its
            // serial, or its path when it has none.
            std::unique_ptr<Transport> t = platform.OpenUsb(found.front(), &error);
            if (t) return t;
            platform.WriteErr(
                "fastboot: error: cannot open " +
                (found.front().serial.empty() ? found.front().path : found.front().serial) + ": " +
                error + "\n");
            return nullptr;
        }
        if (expired()) {
            platform.WriteErr("fastboot: error: no device in fastboot mode found within " +
                              std::to_string(waitSeconds) + " s\n");
            return nullptr;
        }
        announce(serial.empty() ? "any device" : serial);
        platform.Sleep(1000);
    }
}

// Run and ArgumentCommand index args without checking, relying on RunFastboot having pushed the
// count each command needs (one for getvar, erase, boot, set_active and flashing, two for flash).
struct Step {
    std::string name;               // the command word
    std::vector<std::string> args;  // its arguments
};

struct Options {
    std::string serial;
    std::string slot;          // --slot: a letter, "all" or "other"; empty: the active slot
    uint64_t sparseLimit = 0;  // -S; 0: none
    bool wipe = false;
    uint32_t vbmetaFlags = 0;  // --disable-verity (1), --disable-verification (2)
};

// The two flag bits are ORed into the big-endian word at kVbmetaFlagsOffset, and a vbmeta file
// shorter than kVbmetaHeaderSize is refused.
constexpr uint32_t kVbmetaDisableVerity = 1;
constexpr uint32_t kVbmetaDisableVerification = 2;
constexpr uint64_t kVbmetaHeaderSize = 256;
constexpr uint64_t kVbmetaFlagsOffset = 120;  // big-endian 32 bits in the vbmeta header
// Wipe erases these in this order, skipping those the device gives no partition-type for.
constexpr const char* kWipedPartitions[] = {"userdata", "cache", "metadata"};
// The only words accepted after "flashing", compared exactly.
constexpr const char* kFlashingCommands[] = {"lock", "unlock", "lock_critical", "unlock_critical",
                                             "get_unlock_ability"};

// The command a step sends that holds its arguments, or "" for steps whose commands are fixed
// (download:%08x, boot, continue, reboot-...).
std::string ArgumentCommand(const Step& step) {
    // For flash and erase this is the bare partition name: "flash boot boot.img" gives
    // "flash:boot". Runner checks the length again once a slot suffix is added.
    if (step.name == "getvar" || step.name == "flash" || step.name == "erase") {
        return step.name + ":" + step.args[0];
    }
    if (step.name == "oem") {
        // Arguments are joined with single spaces: "oem foo bar" gives "oem foo bar".
        std::string line = "oem";
        for (const std::string& arg : step.args) line += " " + arg;
        return line;
    }
    if (step.name == "set_active") return "set_active:" + step.args[0];
    return {};
}

int ListDevices(Platform& platform, bool longForm) {
    for (const UsbDevice& d : platform.ListUsb()) {
        // A device without a serial is shown with a fixed placeholder. The function returns 0 even
        // when no device is listed.
        std::string serial = d.serial.empty() ? "????????????" : d.serial;
        if (longForm) {
            char line[64];
            // The long form pads the serial to 22 columns before the word fastboot and the path.
            std::snprintf(line, sizeof(line), "%-22s", serial.c_str());
            platform.WriteOut(std::string(line) + " fastboot " + d.path + "\n");
        } else {
            platform.WriteOut(serial + "\tfastboot\n");
        }
    }
    return 0;
}

// "1M", "512K", "1048576": a size for -S; 0 when malformed.
uint64_t ParseSizeOption(const std::string& text) {
    if (text.empty()) return 0;
    uint64_t unit = 1;
    std::string digits = text;
    // One trailing K, M or G (either case) sets a binary unit and is removed: "512K" gives 524288
    // and "1m" gives 1048576.
    switch (text.back()) {
        case 'k':
        case 'K':
            unit = 1ull << 10;
            digits.pop_back();
            break;
        case 'm':
        case 'M':
            unit = 1ull << 20;
            digits.pop_back();
            break;
        case 'g':
        case 'G':
            unit = 1ull << 30;
            digits.pop_back();
            break;
        default:
            break;
    }
    // No digits (as in "K" alone) or more than 12 digits counts as malformed.
    if (digits.empty() || digits.size() > 12) return 0;
    uint64_t n = 0;
    for (char c : digits) {
        // Any other character, such as in "1.5M", makes the whole size 0. "0" also gives 0, and
        // the caller rejects that as well.
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n * unit;
}

// A partition name without its slot suffix ("vbmeta_a" -> "vbmeta").
bool IsVbmeta(const std::string& partition) {
    // Matches only the bare name and its a and b slot forms; Runner passes the suffixed target,
    // which still matches.
    return partition == "vbmeta" || partition == "vbmeta_a" || partition == "vbmeta_b";
}

// Checks a file before any device is looked for; false after printing why it cannot be sent.
bool CheckFile(Platform& platform, const Options& o, const Step& step) {
    // The file is the last argument for both flash (args[1]) and boot (args[0]).
    const std::string& file = step.args.back();
    std::string error;
    // The file is opened here only for checking; SendImage opens it again when the device is
    // ready.
    std::unique_ptr<ImageSource> source = platform.OpenFile(file, &error);
    if (!source) {
        platform.WriteErr("fastboot: error: cannot read '" + file + "': " + error + "\n");
        return false;
    }
    if (source->Size() == 0) {
        // A truncated download must never wipe a partition.
        platform.WriteErr("fastboot: error: '" + file + "' is empty (0 bytes); nothing was sent\n");
        return false;
    }
    // A sparse image is parsed in full here, so a malformed one fails before any wait for a
    // device.
    bool sparse = sparse::LooksSparse(*source);
    if (sparse) {
        sparse::Image image;
        if (!sparse::Read(*source, &image, &error)) {
            platform.WriteErr("fastboot: error: '" + file +
                              "' is not a valid sparse image: " + error + "\n");
            return false;
        }
        if (step.name == "boot") {
            platform.WriteErr("fastboot: error: '" + file +
                              "' is a sparse image; boot needs a plain one\n");
            return false;
        }
    }
    // Patching needs a plain image of at least kVbmetaHeaderSize bytes that starts with "AVB0".
    // The partition is compared as typed, before any slot suffix is added.
    if (step.name == "flash" && o.vbmetaFlags && IsVbmeta(step.args[0])) {
        uint8_t magic[4] = {};
        if (sparse || source->Size() < kVbmetaHeaderSize || !source->ReadAt(0, magic, 4, &error) ||
            std::memcmp(magic, "AVB0", 4) != 0) {
            platform.WriteErr(
                "fastboot: error: '" + file +
                "' is not a vbmeta image (no AVB0 header at its start); its flags cannot "
                "be set\n");
            return false;
        }
    }
    return true;
}

// Keeps references to the Platform, the Session and the Options, which must outlive it; in
// RunFastboot all three are locals that do.
class Runner {
  public:
    Runner(Platform& platform, Session& s, const Options& o) : platform_(platform), s_(s), o_(o) {}

    bool Run(const Step& step) {
        const std::string& cmd = step.name;
        const std::vector<std::string>& a = step.args;
        if (cmd == "getvar") {
            // On success only "NAME: value" is printed. On failure, "getvar:NAME" stands in for
            // the status label before the failure lines.
            Result r = s_.driver().Command(ArgumentCommand(step));
            if (r.ok()) {
                platform_.WriteErr(a[0] + ": " + Printable(r.text) + "\n");
                return true;
            }
            platform_.WriteErr("getvar:" + a[0] + "    ");
            s_.ReportFailure(r);
            return false;
        }
        // Each resolved target is checked and sent in turn, and the step stops at the first
        // failure. With --slot all on a two-slot device, "flash boot f" downloads f once for
        // boot_a and once again for boot_b.
        if (cmd == "flash" || cmd == "erase") {
            std::vector<std::string> targets;
            if (!Targets(a[0], &targets)) return false;
            for (const std::string& target : targets) {
                // The suffix added by Targets can push a name that passed the offline check past
                // the limit.
                if (!CheckLength(cmd + ":" + target)) return false;
                if (cmd == "flash" ? !Flash(target, a[1])
                                   : !Simple("Erasing '" + target + "'", "erase:" + target)) {
                    return false;
                }
            }
            return true;
        }
        if (cmd == "boot") {
            // mayCut is false, so a boot image larger than one download is refused rather than
            // split. "boot" is sent only after the download succeeds.
            return SendImage(a[0], "boot.img", false, [&] {
                s_.Begin("Booting");
                return s_.End(s_.driver().Command("boot"));
            });
        }
        if (cmd == "set_active") {
            int count = 0;
            // The letter is checked against the device's slot-count before set_active is sent.
            if (!CheckSlot(a[0], &count)) return false;
            return Simple("Setting current slot to '" + a[0] + "'", ArgumentCommand(step));
        }
        // Only -w produces this step; RunFastboot inserts it.
        if (cmd == "wipe") return Wipe();
        if (cmd == "oem") return Simple("", ArgumentCommand(step));
        if (cmd == "flashing") return Simple("", "flashing " + a[0]);
        if (cmd == "continue") return Simple("Resuming boot", "continue");
        // reboot [target]
        if (a.empty()) return Simple("Rebooting", "reboot");
        return Simple("Rebooting into " + a[0], "reboot-" + a[0]);
    }

    // --slot is checked against the device before anything else is done.
    bool CheckSlotOption() {
        // "all" and "other" only need the device to have slots; a letter must also be one of its
        // slots.
        if (o_.slot.empty()) return true;
        int count = 0;
        if (o_.slot == "all" || o_.slot == "other") return SlotCount(&count);
        return CheckSlot(o_.slot, &count);
    }

  private:
    bool Simple(const std::string& label, const std::string& command) {
        s_.Begin(label);
        return s_.End(s_.driver().Command(command));
    }

    bool CheckLength(const std::string& command) {
        // The same limit RunFastboot applies offline, applied here to names that carry a slot
        // suffix.
        if (command.size() <= kMaxCommandSize) return true;
        platform_.WriteErr("fastboot: error: command '" + command + "' is " +
                           std::to_string(command.size()) + " bytes; bootloaders accept at most " +
                           std::to_string(kMaxCommandSize) + "\n");
        return false;
    }

    // The device's slot count; false (after printing) when it has no slots.
    bool SlotCount(int* count) {
        // A kError result (the exchange itself failed) is reported as a command failure. A FAIL
        // reply or an unusable value means the device has no slots.
        Result r = s_.driver().GetVar("slot-count");
        if (r.kind == Result::Kind::kError) {
            platform_.WriteErr("getvar:slot-count    ");
            s_.ReportFailure(r);
            return false;
        }
        uint64_t n = 0;
        // The range 2..26 keeps every slot letter within a..z.
        if (!r.ok() || !ParseSizeVariable(r.text, &n) || n < 2 || n > 26) {
            platform_.WriteErr("fastboot: error: Device does not support slots\n");
            return false;
        }
        *count = static_cast<int>(n);
        return true;
    }

    bool CheckSlot(const std::string& slot, int* count) {
        if (!SlotCount(count)) return false;
        // With a count of 2, only "a" and "b" pass; "c" or "ab" prints the list of valid letters.
        if (slot.size() == 1 && slot[0] >= 'a' && slot[0] < 'a' + *count) return true;
        std::string message =
            "fastboot: error: Slot " + slot + " does not exist. supported slots are:\n";
        for (int i = 0; i < *count; ++i)
            message += std::string(1, static_cast<char>('a' + i)) + "\n";
        platform_.WriteErr(message);
        return false;
    }

    // The active slot's letter; "" after printing why it is unknown.
    std::string CurrentSlot() {
        Result r = s_.driver().GetVar("current-slot");
        // Both "a" and "_a" are accepted: a leading underscore is dropped, so "_b" gives "b".
        std::string slot(r.ok() ? TrimValue(r.text) : std::string_view());
        if (!slot.empty() && slot[0] == '_') slot.erase(0, 1);
        if (slot.size() != 1 || slot[0] < 'a' || slot[0] > 'z') {
            platform_.WriteErr("fastboot: error: Failed to identify current slot\n");
            return {};
        }
        return slot;
    }

    // The partitions a flash or erase of `partition` goes to: with the slot suffix when the
    // device says the partition has slots.
    bool Targets(const std::string& partition, std::vector<std::string>* targets) {
        // A kError result aborts the step. A FAIL reply, or any answer but "yes", targets the bare
        // partition name.
        Result r = s_.driver().GetVar("has-slot:" + partition);
        if (r.kind == Result::Kind::kError) {
            platform_.WriteErr("getvar:has-slot:" + partition + "    ");
            s_.ReportFailure(r);
            return false;
        }
        if (!r.ok() || TrimValue(r.text) != "yes") {
            targets->push_back(partition);
            return true;
        }
        if (o_.slot == "all") {
            int count = 0;
            if (!SlotCount(&count)) return false;
            for (int i = 0; i < count; ++i) {
                targets->push_back(partition + "_" + std::string(1, static_cast<char>('a' + i)));
            }
            return true;
        }
        std::string slot = o_.slot;
        if (slot.empty() || slot == "other") {
            std::string current = CurrentSlot();
            if (current.empty()) return false;
            slot = current;
            if (o_.slot == "other") {
                int count = 0;
                if (!SlotCount(&count)) return false;
                // The next letter wraps around the slot count: current b with 2 slots gives
                // (1+1)%2 = 0, so a; current a gives b.
                slot = std::string(1, static_cast<char>('a' + (current[0] - 'a' + 1) % count));
            }
        }
        targets->push_back(partition + "_" + slot);
        return true;
    }

    bool Flash(const std::string& target, const std::string& file) {
        return SendImage(file, target, true,
                         [&] { return Simple("Writing '" + target + "'", "flash:" + target); });
    }

    // The limit of one download: max-download-size (4 GiB when the device names none), and -S.
    bool DownloadLimit(uint64_t* limit) {
        // 0xFFFFFFFF stays the limit when the device answers FAIL or an empty OKAY.
        Result max = s_.driver().GetVar("max-download-size");
        *limit = 0xFFFFFFFFull;
        if (max.kind == Result::Kind::kError) {
            platform_.WriteErr("getvar:max-download-size    ");
            s_.ReportFailure(max);
            return false;
        }
        // Very old bootloaders answer an unknown variable with an empty OKAY: no known limit,
        // as with FAIL.
        if (max.ok() && !TrimValue(max.text).empty() && !ParseSizeVariable(max.text, limit)) {
            platform_.WriteErr("fastboot: error: the device gave a malformed max-download-size: '" +
                               Printable(max.text) + "'\n");
            return false;
        }
        // Reached when the device's value parses as 0, which would make every download impossible.
        if (*limit == 0) {
            platform_.WriteErr("fastboot: error: the device gave a max-download-size of 0\n");
            return false;
        }
        // -S only lowers the limit: a device value of 268435456 with -S 64M gives 67108864, while
        // -S 1G leaves 268435456.
        if (o_.sparseLimit && o_.sparseLimit < *limit) *limit = o_.sparseLimit;
        return true;
    }

    // Downloads a file (in sparse parts when it is larger than one download may be), calling
    // `then` after each download.
    template <typename Then>
    bool SendImage(const std::string& file, const std::string& label, bool mayCut, Then then) {
        std::string error;
        std::unique_ptr<ImageSource> opened = platform_.OpenFile(file, &error);
        if (!opened) {
            platform_.WriteErr("fastboot: error: cannot read '" + file + "': " + error + "\n");
            return false;
        }
        ImageSource* source = opened.get();
        std::unique_ptr<PatchedSource> patched;
        // Only flashing (mayCut) a vbmeta target with at least one flag option is patched; boot is
        // never patched.
        if (mayCut && o_.vbmetaFlags && IsVbmeta(label)) {
            uint8_t flags[4];
            if (source->Size() < kVbmetaHeaderSize ||
                !source->ReadAt(kVbmetaFlagsOffset, flags, 4, &error)) {
                platform_.WriteErr("fastboot: error: '" + file + "' is not a vbmeta image\n");
                return false;
            }
            // Reads the existing big-endian flags and keeps them. A stored 0 with both options set
            // becomes 3, written back as bytes 00 00 00 03.
            uint32_t value = (uint32_t{flags[0]} << 24) | (uint32_t{flags[1]} << 16) |
                             (uint32_t{flags[2]} << 8) | flags[3];
            value |= o_.vbmetaFlags;
            std::string bytes = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                                 static_cast<char>(value >> 8), static_cast<char>(value)};
            // PatchedSource refers to the opened source, so both unique_ptrs must stay alive for
            // the whole send; they do, as locals of this function.
            patched = std::make_unique<PatchedSource>(*source, kVbmetaFlagsOffset, bytes);
            source = patched.get();
            platform_.WriteErr("Rewriting vbmeta struct at offset: 0\n");
        }
        const uint64_t size = source->Size();
        // Checked again because the file may have changed since CheckFile.
        if (size == 0) {
            platform_.WriteErr("fastboot: error: '" + file +
                               "' is empty (0 bytes); nothing was sent\n");
            return false;
        }
        uint64_t limit = 0;
        if (!DownloadLimit(&limit)) return false;
        if (size <= limit) {
            // KB rounds down: 1536 bytes shows "1 KB", and anything under 1024 bytes shows "0 KB".
            s_.Begin("Sending '" + label + "' (" + std::to_string(size / 1024) + " KB)");
            uint64_t at = 0;
            // The callback reads consecutive ranges, advancing at by each n, so it relies on
            // Download asking for the data in order.
            Result r = s_.driver().Download(size, [&](uint8_t* buffer, size_t n, std::string* e) {
                if (!source->ReadAt(at, buffer, n, e)) return false;
                at += n;
                return true;
            });
            // then runs only after the download succeeded, because && short-circuits.
            return s_.End(r) && then();
        }
        if (!mayCut) {
            platform_.WriteErr("fastboot: error: '" + file + "' is " + std::to_string(size) +
                               " bytes, more than the device accepts in one download (" +
                               std::to_string(limit) + " bytes)\n");
            return false;
        }
        sparse::Image image;
        // A sparse file is parsed as it is; a plain file is scanned into the same form so Split
        // can cut both with the same limit.
        if (sparse::LooksSparse(*source)) {
            if (!sparse::Read(*source, &image, &error)) {
                platform_.WriteErr("fastboot: error: '" + file +
                                   "' is not a valid sparse image: " + error + "\n");
                return false;
            }
        } else if (!sparse::Scan(*source, &image, &error)) {
            platform_.WriteErr("fastboot: error: cannot read '" + file + "': " + error + "\n");
            return false;
        }
        std::vector<sparse::Part> parts;
        if (!sparse::Split(image, limit, &parts, &error)) {
            platform_.WriteErr("fastboot: error: cannot cut '" + file +
                               "' into sparse parts: " + error + "\n");
            return false;
        }
        // Each part is downloaded and then followed by then, so a flash sends one flash:target per
        // part, and a failure leaves the earlier parts already written.
        for (size_t i = 0; i < parts.size(); ++i) {
            const sparse::Part& part = parts[i];
            uint64_t bytes = part.Bytes();
            s_.Begin("Sending sparse '" + label + "' " + std::to_string(i + 1) + "/" +
                     std::to_string(parts.size()) + " (" + std::to_string(bytes / 1024) + " KB)");
            sparse::PartReader reader(part, *source);
            Result r = s_.driver().Download(bytes, [&](uint8_t* buffer, size_t n, std::string* e) {
                return reader.Read(buffer, n, e);
            });
            if (!s_.End(r) || !then()) return false;
        }
        return true;
    }

    // -w: erases each of the partitions that the device names a type for. Nothing formats
    // them here; Android formats an erased userdata when it starts.
    bool Wipe() {
        // A kError result aborts the wipe. A FAIL reply skips that partition. Otherwise the
        // partition is erased and left unformatted.
        for (const char* partition : kWipedPartitions) {
            Result type = s_.driver().GetVar(std::string("partition-type:") + partition);
            if (type.kind == Result::Kind::kError) {
                platform_.WriteErr(std::string("getvar:partition-type:") + partition + "    ");
                s_.ReportFailure(type);
                return false;
            }
            if (!type.ok()) continue;  // the device has no such partition
            if (!Simple(std::string("Erasing '") + partition + "'",
                        std::string("erase:") + partition)) {
                return false;
            }
            platform_.WriteErr("Erase successful, but not automatically formatting.\n");
            // The reported type is printed only as a notice; the erase has already succeeded.
            std::string fs(TrimValue(type.text));
            if (!fs.empty())
                platform_.WriteErr("File system type " + Printable(fs) + " not supported.\n");
        }
        return true;
    }

    Platform& platform_;
    Session& s_;
    const Options& o_;
};

}  // namespace

// ANDROID_SERIAL is read first, so -s replaces it. Options may appear anywhere among the commands,
// and the last one given wins.
int RunFastboot(const std::vector<std::string>& args, Platform& platform) {
    Options o;
    o.serial = platform.Environment("ANDROID_SERIAL");
    bool longForm = false;
    std::vector<Step> steps;
    bool listDevices = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto need = [&](size_t count, const char* usage) -> bool {
            // i is always below args.size(), so the count of remaining arguments never wraps.
            if (args.size() - i - 1 < count) {
                Usage(platform, std::string("'") + arg + "' needs " + usage);
                return false;
            }
            return true;
        };
        if (arg == "-s") {
            if (i + 1 >= args.size()) return Usage(platform, "-s needs a serial number");
            o.serial = args[++i];
        } else if (arg == "-l") {
            longForm = true;
        } else if (arg == "-w") {
            o.wipe = true;
        } else if (arg == "-S") {
            if (i + 1 >= args.size()) return Usage(platform, "-S needs a SIZE");
            o.sparseLimit = ParseSizeOption(args[++i]);
            if (o.sparseLimit == 0) return Usage(platform, "bad -S size '" + args[i] + "'");
        } else if (arg == "--slot" || arg.rfind("--slot=", 0) == 0) {
            if (arg == "--slot") {
                if (i + 1 >= args.size()) return Usage(platform, "--slot needs a SLOT");
                o.slot = args[++i];
            } else {
                o.slot = arg.substr(7);
            }
            if (o.slot.empty()) return Usage(platform, "--slot needs a SLOT");
        } else if (arg == "--disable-verity") {
            o.vbmetaFlags |= kVbmetaDisableVerity;
        } else if (arg == "--disable-verification") {
            o.vbmetaFlags |= kVbmetaDisableVerification;
        } else if (arg == "--version") {
            platform.WriteOut(std::string("fastboot version ") + kToolVersion + "\n");
            return 0;
        } else if (arg == "help" || arg == "-h" || arg == "--help") {
            platform.WriteOut(kHelp);
            return 0;
        } else if (arg == "devices") {
            listDevices = true;
        } else if (arg == "getvar" || arg == "erase" || arg == "boot" || arg == "set_active") {
            // The nested conditional picks what the missing argument is called in the usage
            // message.
            if (!need(1, arg == "boot"         ? "a FILE"
                         : arg == "getvar"     ? "a NAME"
                         : arg == "set_active" ? "a SLOT"
                                               : "a PARTITION")) {
                return 1;
            }
            steps.push_back({arg, {args[i + 1]}});
            ++i;
        } else if (arg == "flash") {
            if (!need(2, "a PARTITION and a FILE")) return 1;
            steps.push_back({arg, {args[i + 1], args[i + 2]}});
            i += 2;
        } else if (arg == "flashing") {
            if (!need(1, "lock, unlock, lock_critical, unlock_critical or get_unlock_ability")) {
                return 1;
            }
            const std::string& what = args[++i];
            bool known = false;
            // Compares against every entry, so only an exact match is accepted.
            for (const char* k : kFlashingCommands) known = known || what == k;
            if (!known) return Usage(platform, "unknown 'flashing' command '" + what + "'");
            steps.push_back({arg, {what}});
        } else if (arg == "oem") {
            if (!need(1, "the vendor command")) return 1;
            // oem takes the rest of the line, options included: "oem foo -w" sends "oem foo -w"
            // and does not set the wipe option.
            steps.push_back({arg, std::vector<std::string>(args.begin() + i + 1, args.end())});
            // Setting i to the size ends the loop, so nothing after oem is parsed.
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
            return Usage(platform, "unknown option '" + arg + "'");
        } else {
            return Usage(platform, "unknown command '" + arg + "'");
        }
    }
    if (listDevices) {
        // -l may accompany devices, but -w or any command is refused.
        if (!steps.empty() || o.wipe) {
            return Usage(platform, "devices cannot be combined with other commands");
        }
        return ListDevices(platform, longForm);
    }
    if (o.wipe) {
        // The wipe comes after the flashing, before a final reboot or continue.
        size_t at = steps.size();
        // Trailing reboot and continue steps are skipped: "flash boot x reboot" with -w becomes
        // flash, wipe, reboot.
        while (at > 0 && (steps[at - 1].name == "reboot" || steps[at - 1].name == "continue")) {
            --at;
        }
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), Step{"wipe", {}});
    }
    // -w alone still yields a single wipe step, so it is not treated as empty.
    if (steps.empty()) {
        platform.WriteErr(kHelp);
        return 1;
    }
    for (const Step& step : steps) {
        for (const std::string& a : step.args) {
            for (unsigned char c : a) {
                // Bytes from 0x80 up pass because c is unsigned; only bytes below 0x20 and 0x7F
                // are refused.
                if (c < 0x20 || c == 0x7F) {
                    return Usage(platform, "control characters are not allowed in '" + step.name +
                                               "' arguments");
                }
            }
        }
    }
    // Every command must fit in the 64 bytes old bootloaders accept; one that does not is
    // refused before anything is sent, not after an image went out.
    for (const Step& step : steps) {
        // Steps with fixed commands give "" and always pass; flash is checked here without its
        // slot suffix.
        std::string command = ArgumentCommand(step);
        if (command.size() > kMaxCommandSize) {
            platform.WriteErr(
                "fastboot: error: command '" + command + "' is " + std::to_string(command.size()) +
                " bytes; bootloaders accept at most " + std::to_string(kMaxCommandSize) + "\n");
            return 1;
        }
    }
    // A file that cannot be sent is reported at once, not after waiting for a device.
    for (const Step& step : steps) {
        // Only flash and boot send a file, so only they are checked here.
        if ((step.name == "flash" || step.name == "boot") && !CheckFile(platform, o, step))
            return 1;
    }
    // Taken before the device wait, so the total time includes waiting for the device.
    double start = platform.Seconds();
    std::unique_ptr<Transport> transport = OpenDevice(platform, o.serial);
    if (!transport) return 1;
    Session session(platform, *transport);
    Runner runner(platform, session, o);
    // A bad --slot fails before the first step runs, so nothing is sent for the steps.
    if (!runner.CheckSlotOption()) return 1;
    for (const Step& step : steps) {
        // Stops at the first failed step; whatever earlier steps did on the device stays done.
        if (!runner.Run(step)) return 1;
    }
    platform.WriteErr(Format("Finished. Total time: %.3fs\n", platform.Seconds() - start));
    return 0;
}

}  // namespace fastboot
