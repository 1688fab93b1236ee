/*
 * Carries out the adb push and pull commands over a phone's sync: service, and hands install and
 * uninstall to their own runners. RunFileCommand parses the arguments, takes the last path as the
 * target, and runs a Transfer on the link that withPhone supplies; PushTo runs a push on a link
 * the caller already has. A Transfer must be opened before Push or Pull and closed after. Open
 * reads the phone's features and wraps the sync: stream in a ServiceSyncStream for a sync::Client,
 * and Close sends a quit unless a failure broke the stream. Push and Pull walk files and folders
 * recursively, show progress through a Reporter that rewrites one line on a console, and add
 * per-source Totals into the summaries.
 */
#include "carried/adb/core/file_commands.h"

#include <algorithm>
#include <chrono>

#include "carried/adb/core/banner.h"
#include "carried/adb/core/command_line.h"
#include "carried/adb/core/route.h"

namespace adb {
namespace {

// How long a reply from the phone may take before the command gives up. A phone that vanished
// shows as a closed stream at once; this bounds one that stays connected and silent.
constexpr int kReplyTimeoutMs = 60000;

// POSIX st_mode file type mask, with its directory, regular file and symbolic link values, in
// octal. Modes from the phone are masked with kTypeMask before they are compared to these.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeFile = 0100000;
constexpr std::uint32_t kTypeLink = 0120000;

// Both slashes count, so local paths in Windows or POSIX style are handled alike.
bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Adds a slash only when dir lacks one: "/sdcard/" or "/sdcard" with "a" both give "/sdcard/a". An
// empty dir gives "/a".
std::string JoinRemote(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Like JoinRemote, except that a trailing slash or backslash both count, and the inserted
// character is the local file system's separator.
std::string JoinLocal(const std::string& dir, const std::string& name, char separator) {
    if (!dir.empty() && IsSeparator(dir.back())) return dir + name;
    return dir + separator + name;
}

// The sync: stream over the server's connection.
class ServiceSyncStream : public sync::SyncStream {
  public:
    // Holds only a reference, so the ByteStream must outlive this object; Transfer owns both to
    // keep that order.
    explicit ServiceSyncStream(ByteStream& stream) : stream_(stream) {}

    // True only when every byte was written within kSocketWriteWaitMs.
    bool Write(std::string_view bytes, std::string* error) override {
        return WriteAll(stream_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                        kSocketWriteWaitMs, error) == IoStatus::kOk;
    }

    // Appends at most one chunk of whatever is available, rather than replacing buffer, so the
    // caller can keep a partial reply. A timeout gets its own message. Any other failure, or a
    // read of zero bytes from a closed stream, returns false with error as ReadSome left it.
    bool Read(std::string* buffer, std::string* error) override {
        std::size_t got = 0;
        IoStatus s = stream_.ReadSome(chunk_.data(), chunk_.size(), &got, kReplyTimeoutMs, error);
        if (s == IoStatus::kTimeout) {
            *error =
                "the phone did not answer within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
            return false;
        }
        if (s != IoStatus::kOk || got == 0) return false;
        buffer->append(reinterpret_cast<const char*>(chunk_.data()), got);
        return true;
    }

  private:
    ByteStream& stream_;
    // 256 KiB read buffer, allocated once per stream and reused for every read.
    std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(256 * 1024);
};

// The progress line (on a console only, replaced in place) and the summary after it.
class Reporter {
  public:
    Reporter(Platform& platform, bool console) : platform_(platform), console_(console) {}

    // Does nothing off a console. The line is redrawn only when its text changed, so repeated
    // callbacks that round to the same progress produce no output.
    void Progress(std::string_view name, std::uint64_t done, std::uint64_t total) {
        if (!console_) return;
        std::string line = sync::ProgressLine(name, done, total);
        if (line == shown_) return;
        Show(line);
    }

    // On a console with a progress line showing, the summary overwrites that line in place;
    // otherwise it is printed as a new line. Either way the next progress line starts fresh.
    void Summary(std::string_view line) {
        if (console_ && !shown_.empty()) {
            Show(std::string(line));
            platform_.WriteOut("\r\n");
        } else {
            platform_.WriteOut(std::string(line) + "\r\n");
        }
        shown_.clear();
    }

    // Ends any progress line first, so the error is not printed on top of it.
    void Error(std::string_view text) {
        EndLine();
        platform_.WriteErr("adb: error: " + std::string(text) + "\n");
    }

    // Ends a progress line that no summary replaces.
    void EndLine() {
        if (console_ && !shown_.empty()) platform_.WriteOut("\r\n");
        shown_.clear();
    }

  private:
    // Returns to the start of the line and pads with spaces when the new text is shorter.
    // Replacing a 30-character line with a 25-character one appends 5 spaces to blank the leftover
    // text.
    void Show(const std::string& line) {
        std::string text = "\r" + line;
        if (line.size() < shown_.size()) text.append(shown_.size() - line.size(), ' ');
        platform_.WriteOut(text);
        shown_ = line;
    }

    Platform& platform_;
    bool console_;
    std::string shown_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts for one source or for all of them: files moved, entries skipped because they are not a
// folder, file or link, and bytes moved.
struct Totals {
    std::uint64_t files = 0;
    std::uint64_t skipped = 0;
    std::uint64_t bytes = 0;

    Totals& operator+=(const Totals& other) {
        files += other.files;
        skipped += other.skipped;
        bytes += other.bytes;
        return *this;
    }
};

// One push or pull session over one sync: stream.
class Transfer {
  public:
    // Nothing is opened here. Open must succeed before Push or Pull, which use client_ without
    // checking it.
    Transfer(Platform& platform, LocalFiles& files, bool console, PhoneLink& link)
        : files_(files), report_(platform, console), link_(link) {}

    // False (said) when the stream cannot be opened.
    bool Open() {
        // The features are read before the sync: service opens. They decide whether the client
        // uses the v2 stat and list requests.
        std::vector<std::string> features = link_.Features();
        stream_ = link_.OpenService("sync:");
        if (!stream_) return false;
        syncStream_ = std::make_unique<ServiceSyncStream>(*stream_);
        client_ = std::make_unique<sync::Client>(*syncStream_, HasFeature(features, "stat_v2"),
                                                 HasFeature(features, "ls_v2"));
        // Kept so that Pull can tell whether a missing remote path came back with an errno worth
        // reporting.
        statV2_ = HasFeature(features, "stat_v2");
        return true;
    }

    // Skipped when broken_ is set, since nothing more can be asked of a stream that is out of
    // step. The quit's own error is ignored.
    void Close() {
        if (!broken_ && client_) {
            std::string ignored;
            client_->Quit(&ignored);
        }
    }

    // Returns 0 only when every source was sent, otherwise 1. A source that fails is reported, and
    // the rest still run unless the stream broke.
    int Push(const std::vector<std::string>& sources, const std::string& target) {
        sync::Stat st;
        bool exists = false;
        std::string error;
        // A failed stat means the stream itself failed, so the whole push stops. A target that
        // merely does not exist comes back with exists false.
        if (!client_->StatPath(target, &st, &exists, &error)) return Broken(error);
        const bool targetIsDir = exists && (st.mode & kTypeMask) == kTypeDir;
        // A trailing slash demands a directory, so pushing to "/sdcard/x/" is refused when
        // /sdcard/x is a file.
        if (exists && !targetIsDir && target.back() == '/') {
            report_.Error("failed to access '" + target + "': Not a directory");
            return 1;
        }
        // A missing target that ends in a slash still counts as a folder, so files go inside it
        // under their own names.
        const bool intoDir = targetIsDir || target.back() == '/';
        if (sources.size() > 1 && !intoDir) {
            report_.Error("target '" + target + "' is not a directory");
            return 1;
        }
        bool ok = true;
        Totals all;
        auto start = std::chrono::steady_clock::now();
        for (const std::string& source : sources) {
            LocalStat local;
            if (!files_.Stat(source, &local, &error)) {
                report_.Error("cannot stat '" + source + "': " + error);
                ok = false;
                continue;
            }
            if (!local.exists) {
                report_.Error("cannot stat '" + source + "': No such file or directory");
                ok = false;
                continue;
            }
            Totals one;
            auto began = std::chrono::steady_clock::now();
            bool done;
            if (local.isDir) {
                // A folder pushed to an existing target goes inside it under its base name, while
                // a new target becomes the copy itself. Pushing "dir" to an existing /sdcard gives
                // /sdcard/dir, and to a missing /sdcard/new gives /sdcard/new.
                std::string dir = exists ? JoinRemote(target, LocalBaseName(source)) : target;
                done = PushDir(source, dir, &one);
            } else {
                std::string remote = intoDir ? JoinRemote(target, LocalBaseName(source)) : target;
                done = PushFile(source, local, remote, &one);
            }
            if (!done) ok = false;
            if (done) {
                std::string name = source;
                // Folders get a trailing separator in the summary so that they read as folders.
                if (local.isDir && !IsSeparator(name.back())) name += '/';
                report_.Summary(sync::Summary(name, true, one.files, one.skipped, one.bytes,
                                              SecondsSince(began)));
            }
            all += one;
            // Once the stream is broken nothing more can be asked, so the remaining sources are
            // abandoned.
            if (broken_) return 1;
        }
        // The overall line appears only when there are several sources and all of them succeeded.
        if (sources.size() > 1 && ok) {
            report_.Summary(Overall(true, all, SecondsSince(start)));
        }
        return ok ? 0 : 1;
    }

    // The local target is checked first, because several sources need an existing folder. With one
    // source, a missing target becomes the name of the pulled file or folder.
    int Pull(const std::vector<std::string>& sources, const std::string& target, bool keepTimes) {
        keepTimes_ = keepTimes;
        std::string error;
        LocalStat local;
        if (!files_.Stat(target, &local, &error)) {
            report_.Error("cannot stat '" + target + "': " + error);
            return 1;
        }
        if (sources.size() > 1 && !(local.exists && local.isDir)) {
            report_.Error(local.exists
                              ? "target '" + target + "' is not a directory"
                              : "failed to access '" + target + "': No such file or directory");
            return 1;
        }
        bool ok = true;
        Totals all;
        auto start = std::chrono::steady_clock::now();
        for (const std::string& source : sources) {
            sync::Stat st;
            bool exists = false;
            if (!client_->StatPath(source, &st, &exists, &error)) return Broken(error);
            if (!exists) {
                // Only a stat_v2 reply carries an errno for a missing path; the older reply only
                // reports that it is absent.
                if (statV2_) {
                    report_.Error("failed to stat remote object '" + source +
                                  "': " + ErrnoText(st.error));
                } else {
                    report_.Error("remote object '" + source + "' does not exist");
                }
                ok = false;
                continue;
            }
            Totals one;
            auto began = std::chrono::steady_clock::now();
            // An existing local folder receives the source under its remote base name; otherwise
            // target is the path that gets written.
            std::string path = local.exists && local.isDir
                                   ? JoinLocal(target, RemoteBaseName(source), files_.Separator())
                                   : target;
            // Anything that is not a directory is pulled as a file.
            bool done = (st.mode & kTypeMask) == kTypeDir ? PullDir(source, path, &one)
                                                          : PullFile(source, st, path, &one);
            if (!done) ok = false;
            if (done) {
                std::string name = source;
                if ((st.mode & kTypeMask) == kTypeDir && name.back() != '/') name += '/';
                report_.Summary(sync::Summary(name, false, one.files, one.skipped, one.bytes,
                                              SecondsSince(began)));
            }
            all += one;
            if (broken_) return 1;
        }
        if (sources.size() > 1 && ok) {
            report_.Summary(Overall(false, all, SecondsSince(start)));
        }
        return ok ? 0 : 1;
    }

  private:
    // Reuses the wording of sync::Summary for the line that totals all sources.
    static std::string Overall(bool pushed, const Totals& t, double seconds) {
        std::string line = sync::Summary("", pushed, t.files, t.skipped, t.bytes, seconds);
        return line.substr(2);  // without the ": " of the empty name
    }

    // Turns the errno of a failed remote stat into text for the four values named here; any other
    // number is shown as "error N".
    static std::string ErrnoText(std::uint32_t e) {
        switch (e) {
            case 2:
                return "No such file or directory";
            case 13:
                return "Permission denied";
            case 20:
                return "Not a directory";
            case 40:
                return "Too many levels of symbolic links";
            default:
                return "error " + std::to_string(e);
        }
    }

    // A failure that leaves the stream out of step: nothing more can be asked.
    int Broken(const std::string& error) {
        // Every caller returns this 1 at once, and the loops in Push, Pull, PushDir and PullDir
        // stop as soon as broken_ is set.
        broken_ = true;
        report_.Error(error);
        return 1;
    }

    // False when the file was not sent; the reason is said.
    bool PushFile(const std::string& source, const LocalStat& local, const std::string& remote,
                  Totals* totals) {
        std::string error;
        auto input = files_.OpenRead(source, &error);
        if (!input) {
            report_.Error("cannot open '" + source + "': " + error);
            return false;
        }
        // The pushed file always gets regular-file type with rw-r--r-- permissions, whatever the
        // local file's permissions are.
        std::uint32_t mode = kTypeFile | 0644;
        // A negative local time, before 1970, is sent as 0, because the value passed is an
        // unsigned 32-bit number.
        auto mtime = static_cast<std::uint32_t>(local.mtime < 0 ? 0 : local.mtime);
        bool sent = client_->Send(
            remote, mode, mtime, local.size, *input,
            [&](std::uint64_t done) { report_.Progress(remote, done, local.size); }, &error);
        if (!sent) {
            // A refusal by the phone leaves the stream usable, so only this file fails. Any other
            // error leaves the stream out of step, and the whole transfer stops.
            if (!sync::IsPhoneRefusal(error)) broken_ = true;
            report_.Error("failed to copy '" + source + "' to '" + remote + "': " + error);
            return false;
        }
        // Forces the final line to show the full size even when the last callback reported less.
        report_.Progress(remote, local.size, local.size);
        totals->files += 1;
        totals->bytes += local.size;
        return true;
    }

    // Sorting gives the output and the transfer a fixed order. A failed entry is reported and the
    // rest continue, but a broken stream ends the recursion at every level.
    bool PushDir(const std::string& dir, const std::string& remoteDir, Totals* totals) {
        std::vector<std::string> names;
        std::string error;
        if (!files_.List(dir, &names, &error)) {
            report_.Error("cannot read folder '" + dir + "': " + error);
            return false;
        }
        std::sort(names.begin(), names.end());
        bool ok = true;
        for (const std::string& name : names) {
            std::string path = JoinLocal(dir, name, files_.Separator());
            LocalStat st;
            // An entry that vanished after the listing comes back with exists false and no error
            // text, hence the fallback message.
            if (!files_.Stat(path, &st, &error) || !st.exists) {
                report_.Error("cannot stat '" + path +
                              "': " + (error.empty() ? "No such file or directory" : error));
                ok = false;
                continue;
            }
            std::string remote = JoinRemote(remoteDir, name);
            bool done =
                st.isDir ? PushDir(path, remote, totals) : PushFile(path, st, remote, totals);
            if (!done) ok = false;
            if (broken_) return false;
        }
        return ok;
    }

    bool PullFile(const std::string& remote, const sync::Stat& st, const std::string& path,
                  Totals* totals) {
        // The bytes go to a temporary file beside the target, which becomes the target only
        // once every byte arrived: never a partial file under the name asked for.
        std::string temp = path + ".adb-pull-tmp";
        std::string error;
        auto output = files_.Create(temp, &error);
        if (!output) {
            report_.Error("cannot create file/directory '" + path + "': " + error);
            return false;
        }
        std::uint64_t size = 0;
        bool got = client_->Receive(
            remote, *output, [&](std::uint64_t done) { report_.Progress(remote, done, st.size); },
            &size, &error);
        // On failure the output handle is released before Remove, so the temporary file is no
        // longer open when it is deleted.
        if (!got) {
            if (!sync::IsPhoneRefusal(error)) broken_ = true;
            output.reset();
            files_.Remove(temp);
            report_.Error("failed to copy '" + remote + "' to '" + path + "': " + error);
            return false;
        }
        // Close is checked on its own, because buffered bytes may fail to reach the disk only when
        // the file is closed.
        if (!output->Close(&error)) {
            output.reset();
            files_.Remove(temp);
            report_.Error("cannot write '" + path + "': " + error);
            return false;
        }
        output.reset();
        // The time is set on the temporary file before the rename, so the target never appears
        // with the wrong time.
        if (keepTimes_ && !files_.SetMtime(temp, st.mtime, &error)) {
            files_.Remove(temp);
            report_.Error("cannot set the time of '" + path + "': " + error);
            return false;
        }
        // Each failure path removes the temporary file, so none is left beside the target.
        if (!files_.Rename(temp, path, &error)) {
            files_.Remove(temp);
            report_.Error("cannot create '" + path + "': " + error);
            return false;
        }
        // Counts the bytes actually received, which can differ from the size in the stat.
        report_.Progress(remote, size, size);
        totals->files += 1;
        totals->bytes += size;
        return true;
    }

    // The local folder is made before the phone's folder is listed; in the recursion each
    // subfolder is created when it is reached.
    bool PullDir(const std::string& remoteDir, const std::string& dir, Totals* totals) {
        std::string error;
        if (!files_.MakeDir(dir, &error)) {
            report_.Error("cannot create file/directory '" + dir + "': " + error);
            return false;
        }
        std::vector<sync::Entry> entries;
        if (!client_->List(remoteDir, &entries, &error)) {
            if (!sync::IsPhoneRefusal(error)) broken_ = true;
            report_.Error("failed to list '" + remoteDir + "': " + error);
            return false;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const sync::Entry& a, const sync::Entry& b) { return a.name < b.name; });
        bool ok = true;
        for (const sync::Entry& e : entries) {
            // Listings include the folder itself and its parent, and following them would loop or
            // climb out of the tree.
            if (e.name == "." || e.name == "..") continue;
            // A name must stay one name inside the folder: no separator, and on Windows no
            // drive or stream colon.
            if (e.name.empty() || e.name.find_first_of("/\\") != std::string::npos ||
                (files_.Separator() == '\\' && e.name.find(':') != std::string::npos)) {
                // The bad entry is skipped and marks the folder as failed, but its siblings are
                // still pulled.
                report_.Error("the phone listed an unusable name in '" + remoteDir + "': '" +
                              sync::PrintableMessage(e.name) + "'");
                ok = false;
                continue;
            }
            std::string remote = JoinRemote(remoteDir, e.name);
            std::string path = JoinLocal(dir, e.name, files_.Separator());
            std::uint32_t type = e.stat.mode & kTypeMask;
            bool done = true;
            // Directories recurse, regular files and links go through PullFile, and every other
            // type is only counted as skipped.
            if (type == kTypeDir) {
                done = PullDir(remote, path, totals);
            } else if (type == kTypeFile || type == kTypeLink) {
                done = PullFile(remote, e.stat, path, totals);
            } else {
                totals->skipped += 1;
            }
            if (!done) ok = false;
            if (broken_) return false;
        }
        return ok;
    }

    LocalFiles& files_;
    Reporter report_;
    PhoneLink& link_;
    std::unique_ptr<ByteStream> stream_;
    std::unique_ptr<ServiceSyncStream> syncStream_;
    std::unique_ptr<sync::Client> client_;
    bool statV2_ = false;
    bool broken_ = false;
    bool keepTimes_ = false;
};

// Always returns 1, so callers can return it directly as the command's exit code.
int UsageError(Platform& platform, const std::string& text) {
    platform.WriteErr("adb: " + text + "\n");
    return 1;
}

}  // namespace

// Strips trailing separators except a lone one, keeps the part after the last slash or backslash,
// then drops a leading drive such as "C:". "C:\data\dir\" gives "dir", "C:file" gives "file", and
// "/" gives an empty name.
std::string LocalBaseName(std::string_view path) {
    while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
    std::size_t at = path.find_last_of("/\\");
    if (at != std::string_view::npos) path.remove_prefix(at + 1);
    if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
    return std::string(path);
}

// Unlike LocalBaseName, a path that is only "/" stays "/", and backslashes are ordinary
// characters. "/sdcard/dir/" gives "dir".
std::string RemoteBaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t at = path.rfind('/');
    if (at != std::string_view::npos && path.size() > 1) path.remove_prefix(at + 1);
    return std::string(path);
}

// Opens, pushes and closes on a link the caller already holds. A failed open returns 1 with no
// message from this function.
int PushTo(PhoneLink& link, Platform& platform, LocalFiles& files, bool console,
           const std::vector<std::string>& sources, const std::string& target) {
    Transfer transfer(platform, files, console, link);
    if (!transfer.Open()) return 1;
    int code = transfer.Push(sources, target);
    transfer.Close();
    return code;
}

// The commands that RunFileCommand accepts.
bool IsFileCommand(std::string_view command) {
    return command == "push" || command == "pull" || command == "install" || command == "uninstall";
}

// install and uninstall are handed over with their arguments untouched. For push and pull, an
// unknown option is an error only before the first path, so a later "-x" is taken as a path, and a
// lone "-" is always a path. pull's "-a" is accepted anywhere.
int RunFileCommand(const std::string& command, const std::vector<std::string>& args,
                   Platform& platform, LocalFiles& files, bool console,
                   const WithPhone& withPhone) {
    if (command == "install") return RunInstall(args, platform, files, console, withPhone);
    if (command == "uninstall") return RunUninstall(args, platform, withPhone);
    std::vector<std::string> paths;
    bool keepTimes = false;
    for (const std::string& a : args) {
        if (command == "pull" && a == "-a") {
            keepTimes = true;
        } else if (a.size() > 1 && a[0] == '-' && paths.empty()) {
            return UsageError(platform,
                              "unknown " + command + " option " + a + " (see 'adb help')");
        } else {
            paths.push_back(a);
        }
    }
    if (command == "push") {
        if (paths.size() < 2) return UsageError(platform, "push requires an argument");
    } else {
        if (paths.empty()) return UsageError(platform, "pull requires an argument");
        // A pull with one path pulls into the current folder, so "pull /sdcard/a" acts as "pull
        // /sdcard/a .".
        if (paths.size() == 1) paths.push_back(".");
    }
    for (const std::string& p : paths) {
        // Later code reads the last character of the target and of source names, so empty paths
        // are refused before any phone is contacted.
        if (p.empty()) return UsageError(platform, command + " takes no empty path");
    }
    // The last path is the target; every path before it is a source.
    std::string target = paths.back();
    paths.pop_back();
    // The Transfer lives only inside the callback, so it lasts as long as the link that withPhone
    // provides.
    return withPhone([&](PhoneLink& link) {
        Transfer transfer(platform, files, console, link);
        if (!transfer.Open()) return 1;
        int code = command == "push" ? transfer.Push(paths, target)
                                     : transfer.Pull(paths, target, keepTimes);
        transfer.Close();
        return code;
    });
}

}  // namespace adb
