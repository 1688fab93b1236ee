#pragma once
// `adb shell` and `adb logcat` through a stream to the phone: the options, the service name,
// standard input streamed to the phone (a file or pipe, or a console typed into as a terminal),
// and the output and exit code coming back.

#include <string>
#include <vector>

#include "carried/adb/core/command_line.h"

namespace adb {

class PhoneLink;

struct ShellOptions {
    bool noStdin = false;  // -n: the phone's command reads nothing
    int tty = 0;           // -t given this many times: a terminal on the phone
    bool noTty = false;    // -T: no terminal
    bool legacy = false;   // -x: the legacy shell: service (stdout and stderr merged, no status)
    bool logcat = false;   // the command runs until the phone or the user ends it
    std::string command;   // the arguments joined with single spaces, empty for a shell
};

// Reads shell's options up to the first other word (or "--"); false with *error, as adb says it.
bool ParseShellArgs(const std::vector<std::string>& args, ShellOptions* options,
                    std::string* error);

// A word for the phone's shell, in single quotes (a quote inside becomes '\'').
std::string ShellQuoted(const std::string& word);

// `adb logcat ARGS`: the command line the phone runs, each argument single-quoted.
std::string LogcatCommand(const std::vector<std::string>& args);

// shell,v2,[TERM=term,]pty|raw:command, or shell:command without v2.
enum class Pty { kDefault, kRaw, kPty };
std::string ShellServiceName(bool v2, Pty pty, const std::string& term, const std::string& command);

// The window size packet's text: "ROWSxCOLS,XPIXELSxYPIXELS", as adb sends it.
std::string WindowSizeText(const WindowSize& size);

// Runs the shell on `link`: standard input goes to the phone as the options and the platform
// say, output comes back; the exit code for adb.
int RunShellSession(PhoneLink& link, Platform& platform, const ShellOptions& options);

}  // namespace adb
