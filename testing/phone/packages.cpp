/*
 * Keeps package states in a map guarded by one mutex and mirrors the whole map to the state file
 * after every change that alters it. Open must run first, because it sets the file path that each
 * later write uses. Every mutator holds the lock while it writes, so two rewrites of the file
 * never interleave.
 */
#include "packages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace phone {

// When the file exists its lines replace the defaults completely, even if it is empty. A duplicate
// name keeps its last line. The file is then rewritten at once, so its lines come out sorted by
// package name.
bool PackageStore::Open(const std::string& stateFile,
                        const std::map<std::string, std::string>& defaults, std::string* why) {
    std::lock_guard lock(mutex_);
    file_ = stateFile;
    std::ifstream in(stateFile);
    if (in) {
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, state;
            // Lines with fewer than two fields are skipped; fields after the state are ignored.
            if (fields >> name >> state) states_[name] = state;
        }
    } else {
        states_ = defaults;
    }
    return WriteLocked(why);
}

std::optional<std::string> PackageStore::State(const std::string& package) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(package);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

bool PackageStore::SetState(const std::string& package, const std::string& state) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(package);
    if (it == states_.end()) return false;
    it->second = state;
    std::string why;
    // A failed write is only logged: the change stays in memory and the call still returns true.
    if (!WriteLocked(&why)) std::fprintf(stderr, "phone_sim: %s\n", why.c_str());
    return true;
}

void PackageStore::Add(const std::string& package) {
    std::lock_guard lock(mutex_);
    // emplace leaves an installed package's state untouched, and then nothing is written.
    if (!states_.emplace(package, "enabled").second) return;
    std::string why;
    if (!WriteLocked(&why)) std::fprintf(stderr, "phone_sim: %s\n", why.c_str());
}

void PackageStore::Remove(const std::string& package) {
    std::lock_guard lock(mutex_);
    if (states_.erase(package) == 0) return;
    std::string why;
    if (!WriteLocked(&why)) std::fprintf(stderr, "phone_sim: %s\n", why.c_str());
}

std::map<std::string, std::string> PackageStore::All() const {
    std::lock_guard lock(mutex_);
    return states_;
}

// Written to a temporary file that then replaces the old one, so a reader
// sees either the old or the new content, never a half.
bool PackageStore::WriteLocked(std::string* why) const {
    // The map's order gives sorted lines; an empty map writes an empty file.
    std::string text;
    for (const auto& [name, state] : states_) text += name + " " + state + "\n";
    std::string temp = file_ + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = "cannot write " + temp;
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write error or a zero-byte write ends the loop; the shortfall is caught just below.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fsync runs before rename so the data is on disk before the new name points at it.
    bool ok = done == text.size() && ::fsync(fd) == 0;
    // close always runs, and its result is folded into ok.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the previous state file is left as it was.
    if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
        ::unlink(temp.c_str());
        *why = "cannot write " + file_;
        return false;
    }
    return true;
}

}  // namespace phone
