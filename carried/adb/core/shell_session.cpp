#include "carried/adb/core/shell_session.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "carried/adb/core/banner.h"
#include "carried/adb/core/route.h"
#include "carried/adb/core/server_client.h"
#include "carried/adb/core/shell_protocol.h"

namespace adb {
namespace {

// What goes to the phone while its output comes back: written from the input thread, and the
// end of input said once.
struct InputSide {
    std::shared_ptr<ByteStream> stream;
    bool v2 = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};

    // False once the stream no longer takes data.
    bool Send(ShellPacketId id, std::string_view data) {
        std::string error;
        if (!v2) {
            if (id != ShellPacketId::kStdin) return true;
            return WriteAll(*stream, reinterpret_cast<const std::uint8_t*>(data.data()),
                            data.size(), kSocketWriteWaitMs, &error) == IoStatus::kOk;
        }
        base::ByteBuffer packet = EncodeShellPacket(id, data);
        return WriteAll(*stream, packet.data(), packet.size(), kSocketWriteWaitMs, &error) ==
               IoStatus::kOk;
    }
};

// Standard input from a file or pipe, to its end; the phone then sees the end of its input
// (v2 only: the legacy shell has no way to say it).
void FeedStdin(const std::shared_ptr<InputSide>& in, Platform& platform) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!in->stop.load()) {
        std::size_t got = 0;
        IoStatus status = platform.ReadStdin(buffer.data(), buffer.size(), &got);
        if (status == IoStatus::kTimeout) continue;
        if (status != IoStatus::kOk || got == 0) break;
        if (in->stop.load()) break;
        if (!in->Send(ShellPacketId::kStdin,
                      std::string_view(reinterpret_cast<const char*>(buffer.data()), got))) {
            in->done = true;
            return;
        }
    }
    in->Send(ShellPacketId::kCloseStdin, "");
    in->done = true;
}

// Keys typed into the terminal, and its new size whenever it changes.
void FeedTerminal(const std::shared_ptr<InputSide>& in, Terminal& terminal) {
    while (!in->stop.load()) {
        std::string typed;
        bool resized = false;
        IoStatus status = terminal.Read(&typed, &resized, 100);
        if (resized && !in->Send(ShellPacketId::kWindowSize, WindowSizeText(terminal.Size()))) {
            break;
        }
        if (!typed.empty() && !in->Send(ShellPacketId::kStdin, typed)) break;
        if (status == IoStatus::kClosed || status == IoStatus::kFailed) {
            in->Send(ShellPacketId::kCloseStdin, "");
            break;
        }
    }
    in->done = true;
}

}  // namespace

bool ParseShellArgs(const std::vector<std::string>& args, ShellOptions* options,
                    std::string* error) {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        for (std::size_t k = 1; k < a.size(); ++k) {
            switch (a[k]) {
                case 'n':
                    options->noStdin = true;
                    break;
                case 't':
                    ++options->tty;
                    options->noTty = false;
                    break;
                case 'T':
                    options->noTty = true;
                    options->tty = 0;
                    break;
                case 'x':
                    options->legacy = true;
                    break;
                default:
                    *error = std::string("adb shell: invalid option -- '") + a[k] + "'";
                    return false;
            }
        }
    }
    options->command.clear();
    for (; i < args.size(); ++i) {
        if (!options->command.empty()) options->command += ' ';
        options->command += args[i];
    }
    return true;
}

std::string ShellQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string LogcatCommand(const std::vector<std::string>& args) {
    std::string line = "export ANDROID_LOG_TAGS=\"''\"; exec logcat";
    for (const std::string& a : args) line += " " + ShellQuoted(a);
    return line;
}

std::string ShellServiceName(bool v2, Pty pty, const std::string& term,
                             const std::string& command) {
    if (!v2) return "shell:" + command;
    std::string name = "shell,v2";
    if (!term.empty()) name += ",TERM=" + term;
    if (pty == Pty::kRaw) name += ",raw";
    if (pty == Pty::kPty) name += ",pty";
    return name + ":" + command;
}

std::string WindowSizeText(const WindowSize& size) {
    return std::to_string(size.rows) + "x" + std::to_string(size.cols) + "," +
           std::to_string(size.xPixels) + "x" + std::to_string(size.yPixels);
}

int RunShellSession(PhoneLink& link, Platform& platform, const ShellOptions& options) {
    bool console = platform.StdinIsConsole();
    // As adb decides: a terminal for a shell typed into a console, or when asked for with -t
    // (which needs a console unless given twice).
    Pty pty = Pty::kRaw;
    if (options.logcat) {
        pty = Pty::kDefault;
    } else if (options.tty >= 2 || (options.tty == 1 && console)) {
        pty = Pty::kPty;
    } else if (options.tty == 1) {
        platform.WriteErr(
            "Remote PTY will not be allocated because stdin is not a terminal.\n"
            "Use multiple -t options to force remote PTY allocation.\n");
    } else if (!options.noTty && options.command.empty() && console) {
        pty = Pty::kPty;
    }

    if (!link.Streams()) {
        // Without a server the phone runs one command to its end, with no input.
        if (pty == Pty::kPty || options.command.empty() || options.logcat) {
            return link.OpenService("shell:") ? 0 : 1;  // says why on stderr
        }
        return link.Shell(options.command);
    }

    std::vector<std::string> features = link.Features();
    bool v2 = !options.legacy && HasFeature(features, "shell_v2");
    std::string term = platform.Environment("TERM");
    if (pty == Pty::kPty && term.empty()) term = "xterm-256color";
    std::unique_ptr<ByteStream> opened =
        link.OpenService(ShellServiceName(v2, pty, term, options.command));
    if (!opened) return 1;

    auto in = std::make_shared<InputSide>();
    in->stream = std::shared_ptr<ByteStream>(std::move(opened));
    in->v2 = v2;
    std::shared_ptr<ByteStream> stream = in->stream;

    // The console is a terminal only for a terminal on the phone; otherwise a shell started from
    // a console reads nothing, and neither does one given -n.
    std::unique_ptr<Terminal> terminal;
    if (pty == Pty::kPty && console && !options.noStdin) terminal = platform.OpenTerminal();
    bool streamsStdin = !options.noStdin && !options.logcat && !console;
    std::thread feeder;
    if (terminal) {
        if (v2) in->Send(ShellPacketId::kWindowSize, WindowSizeText(terminal->Size()));
        feeder = std::thread([in, &terminal] { FeedTerminal(in, *terminal); });
    } else if (streamsStdin) {
        feeder = std::thread([in, &platform] { FeedStdin(in, platform); });
    } else {
        in->Send(ShellPacketId::kCloseStdin, "");
        in->done = true;
    }
    // A shell that takes input or runs on (logcat) may stay silent as long as it likes.
    bool waitsWithoutBound = terminal || streamsStdin || options.logcat;

    ShellDecoder decoder([&](ShellPacketId id, const std::uint8_t* data, std::size_t size) {
        std::string_view text(reinterpret_cast<const char*>(data), size);
        if (id == ShellPacketId::kStderr) {
            platform.WriteErr(text);
        } else {
            platform.WriteOut(text);
        }
    });
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::string why;
    while (why.empty()) {
        std::size_t got = 0;
        std::string error;
        IoStatus status =
            stream->ReadSome(buffer.data(), buffer.size(), &got, kServerReadTimeoutMs, &error);
        if (status == IoStatus::kOk) {
            if (v2) {
                decoder.Feed(buffer.data(), got);
            } else {
                platform.WriteOut(
                    std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
            }
        } else if (status == IoStatus::kClosed) {
            break;
        } else if (status == IoStatus::kTimeout) {
            if (!waitsWithoutBound) why = "the phone stopped answering";
        } else {
            why = "the connection to the adb server was lost: " + error;
        }
    }

    // The input side ends with the output; one still blocked in a read of a pipe that never
    // ends is left behind, to end with the process.
    in->stop = true;
    if (feeder.joinable()) {
        for (int i = 0; i < 20 && !in->done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (in->done.load() || terminal) {
            feeder.join();
        } else {
            feeder.detach();
        }
    }
    terminal.reset();
    if (!why.empty()) {
        platform.WriteErr("error: " + why + "\n");
        return 255;
    }
    if (!v2) return 0;  // the legacy shell has no exit status
    return decoder.ExitCode().value_or(255);
}

}  // namespace adb
