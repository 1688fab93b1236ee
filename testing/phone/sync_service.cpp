// The sync service as the phone runs it. What goes over the wire, every number a 32-bit
// little-endian value unless said otherwise (checked with Debian's adb push, pull and ls
// against this phone, testing/e2e/phone_test.py):
//   request: 4-byte id, length, that many bytes.
//   STAT path -> "STAT" mode size mtime (zeros when the path does not exist)
//   STA2/LST2 path -> the same id, then errno, dev (64), ino (64), mode, nlink, uid, gid,
//                     size (64), atime (64), mtime (64), ctime (64)            (stat_v2)
//   LIST path -> "DENT" mode size mtime namelen name, one per entry; "DONE" + 16 zero bytes
//   LIS2 path -> "DNT2" + the STA2 fields + namelen name; "DONE" + 72 zero bytes     (ls_v2)
//   SEND "path,mode" -> then "DATA" len bytes (at most 64 KiB each) ..., "DONE" mtime;
//                       answered "OKAY" + 4 zero bytes, or "FAIL" len message. Missing
//                       folders on the way are made (fixed_push_mkdir).
//   RECV path -> "DATA" len bytes ... "DONE" + 4 zero bytes, or "FAIL" len message
//   QUIT -> the session ends.

#include "sync_service.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "adb_device.h"  // LogLine

namespace phone {
namespace {

constexpr size_t kMaxData = 64 * 1024;
constexpr size_t kMaxPath = 1024;

void Put32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string* out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

void Fail(std::string* out, const std::string& message) {
    *out += "FAIL";
    Put32(out, static_cast<uint32_t>(message.size()));
    *out += message;
}

// The STA2 fields for a stat result (errno when it failed).
void PutStat2(std::string* out, int error, const struct stat* st) {
    if (error) {
        Put32(out, static_cast<uint32_t>(error));
        out->append(64, '\0');
        return;
    }
    Put32(out, 0);
    Put64(out, st->st_dev);
    Put64(out, st->st_ino);
    Put32(out, st->st_mode);
    Put32(out, static_cast<uint32_t>(st->st_nlink));
    Put32(out, 2000);  // shell
    Put32(out, 1015);  // sdcard_rw
    Put64(out, static_cast<uint64_t>(st->st_size));
    Put64(out, static_cast<uint64_t>(st->st_atime));
    Put64(out, static_cast<uint64_t>(st->st_mtime));
    Put64(out, static_cast<uint64_t>(st->st_ctime));
}

bool MakeParents(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

SyncSession::SyncSession(std::string root, bool v2) : root_(std::move(root)), v2_(v2) {
    for (const char* dir : {"", "/sdcard", "/data", "/data/local", "/data/local/tmp"}) {
        ::mkdir((root_ + dir).c_str(), 0755);
    }
}

bool SyncSession::Map(const std::string& phonePath, std::string* path) const {
    if (phonePath.empty() || phonePath[0] != '/') return false;
    size_t start = 0;
    while (start < phonePath.size()) {
        size_t slash = phonePath.find('/', start);
        if (slash == std::string::npos) slash = phonePath.size();
        if (phonePath.compare(start, slash - start, "..") == 0 && slash - start == 2) {
            return false;
        }
        start = slash + 1;
    }
    *path = root_ + phonePath;
    while (path->size() > root_.size() + 1 && path->back() == '/') path->pop_back();
    return true;
}

std::string SyncSession::Feed(const std::string& bytes) {
    std::string out;
    in_ += bytes;
    // Requests are taken from the front by position; what is left moves once, at the end.
    size_t at = 0;
    while (!finished_ && in_.size() - at >= 8) {
        std::string id = in_.substr(at, 4);
        uint32_t length = Get32(in_, at + 4);
        if (sending_) {
            if (id == "DATA") {
                if (length > kMaxData) {
                    LogLine("sync: DATA of " + std::to_string(length) + " bytes");
                    Fail(&out, "data packet too large");
                    finished_ = true;
                    break;
                }
                if (in_.size() - at < 8 + length) break;
                sendData_.append(in_, at + 8, length);
                at += 8 + length;
                continue;
            }
            if (id == "DONE") {
                at += 8;
                sending_ = false;
                std::string path;
                if (!Map(sendPath_, &path)) {
                    Fail(&out, "bad path: " + sendPath_);
                    continue;
                }
                std::string temp = path + ".sync-tmp";
                bool ok = MakeParents(path);
                if (ok) {
                    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
                    f.write(sendData_.data(), static_cast<std::streamsize>(sendData_.size()));
                    ok = static_cast<bool>(f.flush());
                }
                int error = errno;
                if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
                    ok = false;
                    error = errno;
                }
                if (!ok) {
                    ::unlink(temp.c_str());
                    Fail(&out, "couldn't create file: " + std::string(std::strerror(error)));
                    continue;
                }
                ::chmod(path.c_str(), sendMode_ & 0777);
                struct timeval times[2] = {{static_cast<time_t>(length), 0},
                                           {static_cast<time_t>(length), 0}};
                ::utimes(path.c_str(), times);
                LogLine("sync: wrote " + sendPath_ + " (" + std::to_string(sendData_.size()) +
                        " bytes)");
                sendData_.clear();
                out += "OKAY";
                Put32(&out, 0);
                continue;
            }
            Fail(&out, "unexpected " + id + " during SEND");
            finished_ = true;
            break;
        }
        if (length > kMaxPath) {
            Fail(&out, "path too long");
            finished_ = true;
            break;
        }
        if (in_.size() - at < 8 + length) break;
        std::string payload = in_.substr(at + 8, length);
        at += 8 + length;
        Handle(id, payload, &out);
    }
    in_.erase(0, at);
    return out;
}

void SyncSession::Handle(const std::string& id, const std::string& payload, std::string* out) {
    LogLine("sync: " + id + " " + payload);
    std::string path;
    if (id == "QUIT") {
        finished_ = true;
        return;
    }
    if (id == "STAT") {
        struct stat st = {};
        bool found = Map(payload, &path) && ::stat(path.c_str(), &st) == 0;
        *out += "STAT";
        Put32(out, found ? st.st_mode : 0);
        Put32(out, found ? static_cast<uint32_t>(st.st_size) : 0);
        Put32(out, found ? static_cast<uint32_t>(st.st_mtime) : 0);
        return;
    }
    if ((id == "STA2" || id == "LST2") && v2_) {
        struct stat st = {};
        int error = 0;
        if (!Map(payload, &path)) {
            error = ENOENT;
        } else if ((id == "STA2" ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
            error = errno;
        }
        *out += id;
        PutStat2(out, error, &st);
        return;
    }
    if (id == "LIST" || (id == "LIS2" && v2_)) {
        const bool v2 = id == "LIS2";
        DIR* dir = Map(payload, &path) ? ::opendir(path.c_str()) : nullptr;
        if (dir) {
            while (dirent* e = ::readdir(dir)) {
                std::string name = e->d_name;
                struct stat st = {};
                int error = ::lstat((path + "/" + name).c_str(), &st) == 0 ? 0 : errno;
                if (v2) {
                    *out += "DNT2";
                    PutStat2(out, error, &st);
                } else {
                    *out += "DENT";
                    Put32(out, st.st_mode);
                    Put32(out, static_cast<uint32_t>(st.st_size));
                    Put32(out, static_cast<uint32_t>(st.st_mtime));
                }
                Put32(out, static_cast<uint32_t>(name.size()));
                *out += name;
            }
            ::closedir(dir);
        }
        *out += "DONE";
        out->append(v2 ? 72 : 16, '\0');
        return;
    }
    if (id == "SEND") {
        size_t comma = payload.rfind(',');
        sending_ = true;
        sendData_.clear();
        sendPath_ = comma == std::string::npos ? payload : payload.substr(0, comma);
        sendMode_ =
            comma == std::string::npos
                ? 0644
                : static_cast<uint32_t>(std::strtoul(payload.c_str() + comma + 1, nullptr, 10));
        return;
    }
    if (id == "RECV") {
        std::ifstream f;
        struct stat st = {};
        if (Map(payload, &path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Fail(out, "Is a directory");
            return;
        }
        if (!path.empty()) f.open(path, std::ios::binary);
        if (!f) {
            Fail(out, std::strerror(ENOENT));
            return;
        }
        // Read and framed in whole blocks: a pull of hundreds of MiB must not wait on the phone.
        std::string data(static_cast<size_t>(st.st_size), '\0');
        f.read(data.data(), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<size_t>(f.gcount()));
        out->reserve(out->size() + data.size() + (data.size() / kMaxData + 2) * 8);
        for (size_t at = 0; at < data.size(); at += kMaxData) {
            size_t n = std::min(kMaxData, data.size() - at);
            *out += "DATA";
            Put32(out, static_cast<uint32_t>(n));
            out->append(data, at, n);
        }
        *out += "DONE";
        Put32(out, 0);
        return;
    }
    Fail(out, "unknown sync request " + id);
    finished_ = true;
}

}  // namespace phone
