#pragma once
// The computer's files for adb push, pull and install: UTF-8 paths turned into UTF-16 right at
// each Win32 call, so any Unicode name works whatever the user's code page.

#include "carried/adb/core/file_commands.h"

namespace adb::win32 {

class WindowsFiles : public LocalFiles {
  public:
    char Separator() const override { return '\\'; }
    bool Stat(const std::string& path, LocalStat* st, std::string* error) override;
    bool List(const std::string& dir, std::vector<std::string>* names, std::string* error) override;
    std::unique_ptr<sync::PushSource> OpenRead(const std::string& path,
                                               std::string* error) override;
    std::unique_ptr<LocalOutput> Create(const std::string& path, std::string* error) override;
    bool Rename(const std::string& from, const std::string& to, std::string* error) override;
    void Remove(const std::string& path) override;
    bool MakeDir(const std::string& path, std::string* error) override;
    bool SetMtime(const std::string& path, std::int64_t mtime, std::string* error) override;
};

}  // namespace adb::win32
