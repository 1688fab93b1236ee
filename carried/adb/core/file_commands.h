#pragma once
// adb push, pull, install and uninstall: files and apps moved over a phone's "sync:" and
// "exec:" services. Paths are UTF-8 throughout; the computer's files are reached only through
// LocalFiles, which Windows implements with UTF-16 calls and the tests in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carried/adb/core/sync_protocol.h"

namespace adb {

class Platform;
class PhoneLink;

struct LocalStat {
    bool exists = false;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970
};

// A file being written; Close makes its bytes final (a failure there is an error too).
class LocalOutput : public sync::PullSink {
  public:
    virtual bool Close(std::string* error) = 0;
};

class LocalFiles {
  public:
    virtual ~LocalFiles() = default;
    // '\\' on Windows, '/' elsewhere; either is accepted in the paths given.
    virtual char Separator() const = 0;
    // False with *error only when the path cannot be looked at; a missing path is
    // exists == false.
    virtual bool Stat(const std::string& path, LocalStat* st, std::string* error) = 0;
    // The names in a folder, without "." and "..".
    virtual bool List(const std::string& dir, std::vector<std::string>* names,
                      std::string* error) = 0;
    virtual std::unique_ptr<sync::PushSource> OpenRead(const std::string& path,
                                                       std::string* error) = 0;
    // Creates or empties the file.
    virtual std::unique_ptr<LocalOutput> Create(const std::string& path, std::string* error) = 0;
    // Replaces `to` when it exists.
    virtual bool Rename(const std::string& from, const std::string& to, std::string* error) = 0;
    virtual void Remove(const std::string& path) = 0;
    // True when the folder exists afterwards.
    virtual bool MakeDir(const std::string& path, std::string* error) = 0;
    virtual bool SetMtime(const std::string& path, std::int64_t mtime, std::string* error) = 0;
};

using WithPhone = std::function<int(const std::function<int(PhoneLink&)>&)>;

bool IsFileCommand(std::string_view command);

// Runs push, pull, install or uninstall with its arguments; the exit code. `withPhone` finds
// the phone (and reports when there is none); `files` is the computer's file system and
// `console` whether stdout is a console (progress lines are shown only there).
int RunFileCommand(const std::string& command, const std::vector<std::string>& args,
                   Platform& platform, LocalFiles& files, bool console, const WithPhone& withPhone);

// push to a phone already found: what `adb push SOURCES... TARGET` does once it has the phone.
int PushTo(PhoneLink& link, Platform& platform, LocalFiles& files, bool console,
           const std::vector<std::string>& sources, const std::string& target);

// install and uninstall (app_commands.cpp).
int RunInstall(const std::vector<std::string>& args, Platform& platform, LocalFiles& files,
               bool console, const WithPhone& withPhone);
int RunUninstall(const std::vector<std::string>& args, Platform& platform,
                 const WithPhone& withPhone);

// Path pieces, exposed for the tests. The last name in a local path (either separator, after
// a drive "C:") or a phone path, trailing separators ignored.
std::string LocalBaseName(std::string_view path);
std::string RemoteBaseName(std::string_view path);

}  // namespace adb
