/*
 * Interprets a small subset of the device shell for one command line. Parse splits the line into
 * simple commands joined by ;, && or ||. Shell::Run executes them in order, skipping by the
 * previous status. RunSimple strips the supported redirections and expands $?, then Dispatch
 * answers built-ins and routes pm and cmd package to the package store shared through ShellSetup.
 * Output is gathered into the ShellResult's stdout and stderr strings rather than streamed, and
 * the setup's android version selects between Android 11 and Android 6 error texts and exit codes.
 */
#include "shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "installer.h"

namespace phone {

namespace {

// kAlways marks the first command and any command after ';'.
enum class Link { kAlways, kAnd, kOr };

// A backslash escape also sets quoted, so an escaped redirection stays a plain argument.
struct Word {
    std::string text;
    bool quoted = false;  // quoted words are never redirections
};

struct Simple {
    std::vector<Word> words;
    Link link = Link::kAlways;  // how this command joins the one before it
};

// Splits a command line into simple commands; `$?` is kept for later.
bool Parse(const std::string& line, std::vector<Simple>* out, std::string* why) {
    // Starts with one empty command; each operator pushes a new one, so out->back() is always the
    // command being built.
    out->assign(1, Simple{});
    Word word;
    bool inWord = false;
    // A word is kept only if something was read. '' sets inWord, so echo '' yields the arguments
    // echo and an empty string.
    auto endWord = [&] {
        if (inWord) out->back().words.push_back(word);
        word = Word{};
        inWord = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            endWord();
        } else if (c == '&' && inWord && !word.quoted && !word.text.empty() &&
                   word.text.back() == '>') {
            word.text += c;  // the redirections >&2 and 2>&1
        } else if (c == ';' || c == '&' || c == '|') {
            endWord();
            Link link = Link::kAlways;
            if (c == '&' || c == '|') {
                // A lone & or | is rejected, so a | b is a syntax error; a doubled one is consumed
                // as && or ||.
                if (i + 1 >= line.size() || line[i + 1] != c) {
                    *why = std::string("syntax error: '") + c + "' unsupported";
                    return false;
                }
                link = c == '&' ? Link::kAnd : Link::kOr;
                ++i;
            }
            // An operator with no command before it fails, as in "; echo" or "a && && b".
            if (out->back().words.empty()) {
                *why = "syntax error: unexpected operator";
                return false;
            }
            // The new command records how it joins the one just finished.
            out->push_back(Simple{{}, link});
        } else if (c == '\'') {
            // Inside single quotes everything is literal up to the next quote, and adjoining text
            // merges: a'b c'd becomes the one word "ab cd".
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) {
                *why = "syntax error: unterminated quoted string";
                return false;
            }
            word.text += line.substr(i + 1, close - i - 1);
            word.quoted = inWord = true;
            i = close;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size() &&
                    (line[j + 1] == '"' || line[j + 1] == '\\' || line[j + 1] == '$')) {
                    ++j;
                }
                word.text += line[j];
            }
            // j reached the end without finding a closing quote.
            if (j >= line.size()) {
                *why = "syntax error: unterminated quoted string";
                return false;
            }
            word.quoted = inWord = true;
            i = j;
        } else if (c == '\\' && i + 1 < line.size()) {
            word.text += line[++i];
            word.quoted = inWord = true;
        } else {
            word.text += c;
            inWord = true;
        }
    }
    endWord();
    // A trailing ';' is allowed and its empty command dropped, but a trailing && or || is an
    // error. An empty line yields no commands, which Run completes with status 0.
    if (out->back().words.empty()) {
        if (out->size() > 1 && out->back().link != Link::kAlways) {
            *why = "syntax error: unexpected end of file";
            return false;
        }
        out->pop_back();
    }
    return true;
}

// Replaces every "$?" with the status; a lone '$' or "$x" is left alone. With status 3, "exit $?"
// becomes "exit 3".
std::string ExpandStatus(const std::string& text, int status) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '?') {
            out += std::to_string(status);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Outputs {
    std::string out, err;
};

class Shell {
  public:
    explicit Shell(const ShellSetup& setup) : setup_(setup) {}

    // On a syntax error nothing runs and the exit code is 2.
    ShellResult Run(const std::string& line) {
        ShellResult result;
        std::vector<Simple> commands;
        std::string why;
        if (!Parse(line, &commands, &why)) {
            result.err = "/system/bin/sh: " + why + "\n";
            result.exitCode = 2;
            return result;
        }
        int status = 0;
        for (const Simple& simple : commands) {
            // status carries over from the last command that ran. In "false && echo a || echo b",
            // echo a is skipped, status stays 1, echo b runs and the result is 0.
            if (simple.link == Link::kAnd && status != 0) continue;
            if (simple.link == Link::kOr && status == 0) continue;
            bool exitNow = false;
            status = RunSimple(simple, status, &result, &exitNow);
            // exit ends the line; later commands are not run.
            if (exitNow) break;
        }
        result.exitCode = status;
        return result;
    }

  private:
    // Redirections count only as whole unquoted words, anywhere in the command, and the routing
    // does not depend on their order. With 2>&1, stderr text is appended after stdout text in
    // result.out, whatever order it was produced in.
    int RunSimple(const Simple& simple, int lastStatus, ShellResult* result, bool* exitNow) {
        std::vector<std::string> args;
        bool errToOut = false, outToErr = false, outNull = false, errNull = false;
        for (const Word& w : simple.words) {
            if (!w.quoted) {
                if (w.text == "2>&1") {
                    errToOut = true;
                    continue;
                }
                if (w.text == ">&2" || w.text == "1>&2") {
                    outToErr = true;
                    continue;
                }
                if (w.text == ">/dev/null" || w.text == "1>/dev/null") {
                    outNull = true;
                    continue;
                }
                if (w.text == "2>/dev/null") {
                    errNull = true;
                    continue;
                }
            }
            args.push_back(ExpandStatus(w.text, lastStatus));
        }
        Outputs o;
        int status = 0;
        // A command made only of redirections runs nothing and returns 0.
        if (!args.empty()) status = Dispatch(args, &o, lastStatus, exitNow);
        std::string toOut, toErr;
        (outToErr ? toErr : toOut) += outNull ? "" : o.out;
        (errToOut ? toOut : toErr) += errNull ? "" : o.err;
        result->out += toOut;
        result->err += toErr;
        return status;
    }

    int Dispatch(const std::vector<std::string>& a, Outputs* o, int lastStatus, bool* exitNow) {
        const std::string& name = a[0];
        if (name == "pm") return Pm(a, 1, o);
        // "cmd package X" is handled as "pm X", with the operation at index 2.
        if (name == "cmd" && a.size() >= 2 && a[1] == "package") return Pm(a, 2, o);
        if (name == "getprop") return Getprop(a, o);
        if (name == "echo") {
            size_t first = 1;
            bool newline = true;
            // Only a first argument of -n is an option; the remaining arguments are joined with
            // single spaces.
            if (a.size() > 1 && a[1] == "-n") {
                newline = false;
                first = 2;
            }
            for (size_t i = first; i < a.size(); ++i) o->out += (i > first ? " " : "") + a[i];
            if (newline) o->out += "\n";
            return 0;
        }
        if (name == "rm") return Remove(a, setup_.filesDir, &o->err);
        if (name == "true") return 0;
        if (name == "false") return 1;
        // adb logcat runs `export ANDROID_LOG_TAGS="''"; exec logcat 'ARG'...` (Debian's adb
        // opens that service, e2e_adb_console); the variable changes nothing here.
        if (name == "export") return 0;
        // The remaining words are dispatched as a command of their own; exec alone falls through
        // to "not found".
        if (name == "exec" && a.size() > 1) {
            return Dispatch(std::vector<std::string>(a.begin() + 1, a.end()), o, lastStatus,
                            exitNow);
        }
        if (name == "logcat") {
            // A short fixed log; the arguments are echoed so hosts can check what arrived.
            std::string args;
            for (size_t i = 1; i < a.size(); ++i) args += (i > 1 ? " " : "") + a[i];
            o->out +=
                "--------- beginning of main\n"
                "12-13 01:00:00.000  1000  1000 I SimPhone: boot completed\n"
                "12-13 01:00:01.000  1000  1000 I SimPhone: logcat args [" +
                args + "]\n";
            return 0;
        }
        if (name == "exit") {
            *exitNow = true;
            // & 0xff wraps the code as a shell does: exit 256 gives 0 and exit -1 gives 255. With
            // no argument the previous status is kept.
            return a.size() > 1 ? std::atoi(a[1].c_str()) & 0xff : lastStatus;
        }
        if (name == "id") {
            o->out += "uid=2000(shell) gid=2000(shell) groups=2000(shell) context=u:r:shell:s0\n";
            return 0;
        }
        if (name == "sleep") {
            // Capped at 60 s; text that is not a number gives 0 and no sleep.
            double seconds = a.size() > 1 ? std::atof(a[1].c_str()) : 0;
            if (seconds > 60) seconds = 60;
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return 0;
        }
        if (name == "cat") {
            int status = 0;
            for (size_t i = 1; i < a.size(); ++i) {
                // Only /bigfile exists. Each other name adds an error and sets status 1, but
                // output for the other names is still kept.
                if (a[i] == "/bigfile") {
                    o->out += BigText(setup_.bigSize);
                } else {
                    o->err += "cat: " + a[i] + ": No such file or directory\n";
                    status = 1;
                }
            }
            return status;
        }
        // android >= 7 is the 11 setting.
        if (setup_.android >= 7) {
            o->err += "/system/bin/sh: " + name + ": inaccessible or not found\n";
        } else {
            o->err += "/system/bin/sh: " + name + ": not found\n";
        }
        return 127;
    }

    // With no name it lists every property as [k]: [v]. A known name prints its value. An unknown
    // name prints the optional third argument or an empty line, so "getprop x.y fb" prints fb. The
    // status is always 0.
    int Getprop(const std::vector<std::string>& a, Outputs* o) {
        std::vector<std::pair<std::string, std::string>> props = {
            {"ro.build.version.release", setup_.android >= 7 ? "11" : "6.0.1"},
            {"ro.build.version.sdk", setup_.android >= 7 ? "30" : "23"},
            {"ro.product.brand", "HUAWEI"},
            {"ro.product.device", setup_.device},
            {"ro.product.manufacturer", "HUAWEI"},
            {"ro.product.model", setup_.model},
            {"ro.product.name", setup_.product},
            {"ro.serialno", setup_.serial},
            {"sys.boot_completed", "1"},
        };
        if (a.size() < 2) {
            for (const auto& [k, v] : props) o->out += "[" + k + "]: [" + v + "]\n";
            return 0;
        }
        for (const auto& [k, v] : props) {
            if (k == a[1]) {
                o->out += v + "\n";
                return 0;
            }
        }
        o->out += (a.size() > 2 ? a[2] : std::string()) + "\n";
        return 0;
    }

    // The part of the package manager that hosts use: enable, disable-user,
    // disable (refused for the shell user) and list packages.
    int Pm(const std::vector<std::string>& a, size_t at, Outputs* o) {
        // Bare pm prints usage and returns 0 on 11 but 1 on 6.
        if (at >= a.size()) {
            o->out += Usage();
            return setup_.android >= 7 ? 0 : 1;
        }
        const std::string& op = a[at];
        if (op == "list" && at + 1 < a.size() && a[at + 1] == "packages") {
            return ListPackages(a, at + 2, o);
        }
        // uninstall and install are delegated to the installer with the operation's index, so pm
        // and cmd package work alike.
        if (op == "uninstall") return Uninstall(a, at, setup_.packages, &o->out);
        if (op == "install") return InstallPath(a, at, setup_.filesDir, setup_.packages, &o->out);
        std::string target;
        if (op == "enable") target = "enabled";
        if (op == "disable-user") target = "disabled-user";
        if (op == "disable") target = "disabled";
        if (op == "default-state") target = "default";
        if (target.empty()) {
            if (setup_.android >= 7) {
                o->err += "Unknown command: " + op + "\n";
                return 255;
            }
            o->err += "Error: unknown command '" + op + "'\n" + Usage();
            return 1;
        }
        std::string package;
        // The first argument that is not --user names the package, and --user skips its value. Any
        // later arguments are ignored.
        for (size_t i = at + 1; i < a.size(); ++i) {
            if (a[i] == "--user") {
                ++i;  // user 0 is the only one
                continue;
            }
            package = a[i];
            break;
        }
        if (package.empty()) {
            o->err += "Error: no package or component specified\n";
            if (setup_.android < 7) o->err += Usage();
            return 1;
        }
        // A package missing from the store is reported as an IllegalArgumentException.
        auto state = setup_.packages->State(package);
        if (!state) {
            return Exception(op, "java.lang.IllegalArgumentException",
                             "Unknown package: " + package, o);
        }
        // The shell user may only move a package between default, enabled and
        // disabled-user.
        bool shellMay =
            *state != "disabled" && *state != "disabled-until-used" && target != "disabled";
        if (!shellMay) {
            // The target's number shown in the message: enabled 1, disabled 2, disabled-user 3,
            // default 0.
            int code = target == "enabled"         ? 1
                       : target == "disabled"      ? 2
                       : target == "disabled-user" ? 3
                                                   : 0;
            return Exception(op, "java.lang.SecurityException",
                             "Shell cannot change component state for " + package + "/null to " +
                                 std::to_string(code),
                             o);
        }
        // The package was found just above, and SetState rewrites the state file.
        setup_.packages->SetState(package, target);
        o->out += "Package " + package + " new state: " + target + "\n";
        return 0;
    }

    // Any state starting with "disabled" counts as disabled, so disabled-user and
    // disabled-until-used do too, while default counts as enabled. Given -d and -e together,
    // nothing is listed. The filter matches a substring, the last non-dash argument wins, and
    // names come out sorted from the map.
    int ListPackages(const std::vector<std::string>& a, size_t at, Outputs* o) {
        bool onlyDisabled = false, onlyEnabled = false;
        std::string filter;
        for (size_t i = at; i < a.size(); ++i) {
            if (a[i] == "-d")
                onlyDisabled = true;
            else if (a[i] == "-e")
                onlyEnabled = true;
            else if (a[i] == "--user")
                ++i;
            else if (!a[i].empty() && a[i][0] != '-')
                filter = a[i];
        }
        for (const auto& [name, state] : setup_.packages->All()) {
            bool disabled = state.rfind("disabled", 0) == 0;
            if ((onlyDisabled && !disabled) || (onlyEnabled && disabled)) continue;
            if (!filter.empty() && name.find(filter) == std::string::npos) continue;
            o->out += "package:" + name + "\n";
        }
        return 0;
    }

    int Exception(const std::string& op, const std::string& type, const std::string& message,
                  Outputs* o) {
        // Android 6 gets one "Error:" line with exit 1; 11 gets a blank line, the exception and a
        // fixed stack trace with exit 255.
        if (setup_.android < 7) {
            o->err += "Error: " + type + ": " + message + "\n";
            return 1;
        }
        o->err +=
            "\nException occurred while executing '" + op + "':\n" + type + ": " + message +
            "\n"
            "\tat com.android.server.pm.PackageManagerService.setEnabledSetting("
            "PackageManagerService.java:22762)\n"
            "\tat com.android.server.pm.PackageManagerService.setApplicationEnabledSetting("
            "PackageManagerService.java:22476)\n"
            "\tat com.android.server.pm.PackageManagerShellCommand.runSetEnabledSetting("
            "PackageManagerShellCommand.java:2016)\n"
            "\tat com.android.server.pm.PackageManagerShellCommand.onCommand("
            "PackageManagerShellCommand.java:252)\n"
            "\tat android.os.BasicShellCommandHandler.exec(BasicShellCommandHandler.java:98)\n"
            "\tat android.os.ShellCommand.exec(ShellCommand.java:44)\n"
            "\tat com.android.server.pm.PackageManagerService.onShellCommand("
            "PackageManagerService.java:24168)\n"
            "\tat android.os.Binder.shellCommand(Binder.java:929)\n"
            "\tat android.os.Binder.onTransact(Binder.java:813)\n"
            "\tat android.os.Binder.execTransactInternal(Binder.java:1159)\n"
            "\tat android.os.Binder.execTransact(Binder.java:1123)\n";
        return 255;
    }

    std::string Usage() const {
        return "usage: pm list packages [-f] [-d] [-e] [-s] [-3] [-i] [-u] [--user USER_ID] "
               "[FILTER]\n"
               "       pm enable [--user USER_ID] PACKAGE_OR_COMPONENT\n"
               "       pm disable [--user USER_ID] PACKAGE_OR_COMPONENT\n"
               "       pm disable-user [--user USER_ID] PACKAGE_OR_COMPONENT\n"
               "\n"
               "pm enable, disable, disable-user, disable-until-used: these commands\n"
               "  change the enabled state of a given package or component (written\n"
               "  as \"package/class\").\n";
    }

    // A Shell lives only for one RunShell call, so the ShellSetup need only outlive that call.
    const ShellSetup& setup_;
};

}  // namespace

// A fresh Shell per line means $? starts at 0 for each command line.
ShellResult RunShell(const std::string& commandLine, const ShellSetup& setup) {
    return Shell(setup).Run(commandLine);
}

std::string BigText(size_t size) {
    std::string out;
    out.reserve(size + 64);
    char line[64];
    for (unsigned n = 1; out.size() < size; ++n) {
        int len =
            std::snprintf(line, sizeof line, "%08u the quick brown fox jumps over the dog\n", n);
        out.append(line, static_cast<size_t>(len));
    }
    out.resize(size);
    return out;
}

}  // namespace phone
