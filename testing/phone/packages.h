#pragma once
// The phone's installed packages and their enabled states, mirrored to a
// state file of `PACKAGE STATE` lines that tests read.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace phone {

class PackageStore {
  public:
    // Loads `stateFile` when it exists (lines `PACKAGE STATE`), else starts
    // with `defaults`; then writes the file.
    bool Open(const std::string& stateFile, const std::map<std::string, std::string>& defaults,
              std::string* why);

    std::optional<std::string> State(const std::string& package) const;
    // Sets the state of an installed package and rewrites the file; false when
    // the package is not installed.
    bool SetState(const std::string& package, const std::string& state);
    std::map<std::string, std::string> All() const;
    // Installs a package (enabled), or keeps the state of one that is there.
    void Add(const std::string& package);
    // Uninstalls a package (no-op when it is not there).
    void Remove(const std::string& package);

  private:
    bool WriteLocked(std::string* why) const;

    mutable std::mutex mutex_;
    std::string file_;
    std::map<std::string, std::string> states_;
};

}  // namespace phone
