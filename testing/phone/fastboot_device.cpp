// The simulated phone's bootloader: fastboot over TCP. After the "FBnn" handshake every message,
// either way, is an 8-byte big-endian length and its bytes. Commands are text; answers are
// OKAY / FAIL / INFO / DATA. The phone keeps the last download across connections, as a
// bootloader keeps it in memory while hosts come and go.
//
// Besides the NAME.img images, partitionDir gets `events.log`: one line per reboot, continue,
// boot or shutdown request ("reboot bootloader", "boot 4096 bytes").
//
// Tests shape the bootloader with `bootloader.conf` in partitionDir, read at every connection,
// one "KEY VALUE" a line:
//   max-download-size N   (default 0x04000000)
//   slot-count N          0 (default: no slots) or 2: boot, system, vendor and vbmeta exist as
//                         NAME_a and NAME_b; current-slot starts at a
//   fs-type TYPE          partition-type of userdata, cache and metadata (Debian's fastboot -w
//                         formats ext4 and f2fs after erasing; "raw" makes it only erase)
//
// A download that starts with the sparse magic is written as a sparse image (the format as
// Debian's fastboot -S sends it, see below); anything else is written as it is.

#include "fastboot_device.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb_device.h"  // LogLine
#include "socket_io.h"

namespace phone {
namespace {

constexpr uint32_t kMaxDownload = 0x04000000;  // 64 MiB
constexpr uint64_t kMaxCommand = 4096;
constexpr int kIdleLimitMs = 30000;  // a host silent this long is dropped

struct Partition {
    const char* name;
    const char* type;
    uint64_t size;
};

constexpr Partition kPartitions[] = {
    {"boot", "raw", 64ull << 20},      {"recovery", "raw", 64ull << 20},
    {"system", "ext4", 3ull << 30},    {"vendor", "ext4", 1ull << 30},
    {"userdata", "f2fs", 32ull << 30}, {"cache", "ext4", 256ull << 20},
    {"misc", "raw", 1ull << 20},       {"metadata", "ext4", 16ull << 20},
    {"vbmeta", "raw", 64ull << 10},
};

// With two slots these exist only as NAME_a and NAME_b.
constexpr const char* kSlotted[] = {"boot", "system", "vendor", "vbmeta"};
// -w erases these, and reads their partition-type first.
constexpr const char* kWipeable[] = {"userdata", "cache", "metadata"};

bool IsSlotted(std::string_view name) {
    for (const char* s : kSlotted) {
        if (name == s) return true;
    }
    return false;
}

bool IsWipeable(std::string_view name) {
    for (const char* s : kWipeable) {
        if (name == s) return true;
    }
    return false;
}

const Partition* FindPartition(std::string_view name) {
    for (const Partition& p : kPartitions) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

struct Settings {
    uint32_t maxDownload = kMaxDownload;
    int slotCount = 0;
    std::string fsType;  // empty: each partition's own type
};

Settings ReadSettings(const std::string& dir) {
    Settings settings;
    std::ifstream in(dir + "/bootloader.conf");
    std::string key, value;
    while (in >> key >> value) {
        if (key == "max-download-size") {
            settings.maxDownload = static_cast<uint32_t>(std::stoul(value, nullptr, 0));
        } else if (key == "slot-count") {
            settings.slotCount = std::stoi(value);
        } else if (key == "fs-type") {
            settings.fsType = value;
        }
    }
    return settings;
}

uint32_t Le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Writes a sparse image over `partition`, as a phone does. The format, as Debian's fastboot
// sends it (fastboot -S, measured against this bootloader): a 28-byte little-endian header
// (magic ED26FF3A, major 1, minor 0, file header size 28, chunk header size 12, block size,
// total blocks, total chunks, checksum 0), then chunks of a 12-byte header (type, reserved,
// blocks, bytes with the header) and their data: CAC1 RAW (blocks * block size bytes), CAC2
// FILL (one 4-byte value repeated), CAC3 DONT_CARE (no data; the partition keeps those
// blocks), CAC4 CRC32 (4 bytes, no blocks; not checked here). A large image comes as several
// such files, each covering every block of the image with DONT_CARE where another part
// writes. The partition ends up total blocks * block size long. Empty string, or why not.
std::string ApplySparse(const std::string& file, uint64_t partitionSize, std::string* partition) {
    if (file.size() < 28) return "sparse header cut short";
    uint32_t major = Le(file, 4, 2), fileHeader = Le(file, 8, 2), chunkHeader = Le(file, 10, 2);
    uint64_t bs = Le(file, 12, 4), total = Le(file, 16, 4), chunks = Le(file, 20, 4);
    if (major != 1) return "unsupported sparse version";
    if (fileHeader < 28 || chunkHeader < 12) return "bad sparse header sizes";
    if (bs == 0 || bs % 4 != 0) return "bad sparse block size";
    if (total * bs > partitionSize) return "image too large for partition";
    if (total * bs > (1ull << 30)) return "sparse image too large for the simulator";
    std::string out = *partition;
    out.resize(static_cast<size_t>(total * bs), '\0');
    uint64_t at = fileHeader, block = 0;
    for (uint64_t i = 0; i < chunks; ++i) {
        if (at + chunkHeader > file.size()) return "sparse chunk cut short";
        uint32_t type = Le(file, at, 2);
        uint64_t blocks = Le(file, at + 4, 4), bytes = Le(file, at + 8, 4);
        if (bytes < chunkHeader || at + bytes > file.size()) return "sparse chunk cut short";
        if (block + blocks > total) return "sparse chunks past the end of the image";
        const char* data = file.data() + at + chunkHeader;
        char* to = out.data() + block * bs;
        uint64_t dataBytes = bytes - chunkHeader;
        if (type == 0xCAC1) {
            if (dataBytes != blocks * bs) return "bad RAW chunk size";
            std::memcpy(to, data, dataBytes);
        } else if (type == 0xCAC2) {
            if (dataBytes != 4) return "bad FILL chunk size";
            for (uint64_t j = 0; j < blocks * bs; j += 4) std::memcpy(to + j, data, 4);
        } else if (type == 0xCAC3) {
            if (dataBytes != 0) return "bad DONT_CARE chunk size";
        } else if (type == 0xCAC4) {
            if (dataBytes != 4 || blocks != 0) return "bad CRC32 chunk";
        } else {
            return "unknown sparse chunk type";
        }
        at += bytes;
        block += blocks;
    }
    if (block != total) return "sparse chunks do not cover the image";
    *partition = std::move(out);
    return {};
}

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Printable form of host bytes for the log.
std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > 200) out += "...";
    return out;
}

enum class Got { kData, kClosed, kStopped, kIdle };

class Connection {
  public:
    Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Got ReadExact(void* buffer, size_t size) {
        auto* p = static_cast<char*>(buffer);
        int idle = 0;
        while (size > 0) {
            if (stop_.load()) return Got::kStopped;
            pollfd pf{fd_, POLLIN, 0};
            int ready = ::poll(&pf, 1, 200);
            if (ready < 0 && errno != EINTR) return Got::kClosed;
            if (ready <= 0) {
                if ((idle += 200) >= kIdleLimitMs) return Got::kIdle;
                continue;
            }
            ssize_t n = ::recv(fd_, p, size, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return Got::kClosed;
            }
            idle = 0;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return Got::kData;
    }

    bool WriteAll(std::string_view data) { return SendAll(fd_, data); }

    // One framed message.
    bool Send(std::string_view message) {
        LogLine("fastboot: -> " + Printable(message));
        std::string frame(8, '\0');
        uint64_t size = message.size();
        for (int i = 7; i >= 0; --i, size >>= 8) frame[i] = static_cast<char>(size & 0xFF);
        frame += message;
        return WriteAll(frame);
    }

    // The length of the next incoming frame.
    Got ReadFrameHeader(uint64_t* size) {
        unsigned char header[8];
        Got got = ReadExact(header, sizeof header);
        if (got != Got::kData) return got;
        *size = 0;
        for (unsigned char b : header) *size = (*size << 8) | b;
        return Got::kData;
    }

  private:
    int fd_;
    const std::atomic<bool>& stop_;
};

class Bootloader {
  public:
    Bootloader(std::string dir, std::string serial)
        : dir_(std::move(dir)), serial_(std::move(serial)) {
        ::mkdir(dir_.c_str(), 0755);
    }

    void Serve(Connection& c) {
        char hello[4];
        if (c.ReadExact(hello, sizeof hello) != Got::kData) return;
        auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
        if (hello[0] != 'F' || hello[1] != 'B' || !digit(hello[2]) || !digit(hello[3])) {
            LogLine("fastboot: bad handshake " + Printable(std::string_view(hello, 4)));
            return;
        }
        if (!c.WriteAll("FB01")) return;
        settings_ = ReadSettings(dir_);
        for (;;) {
            uint64_t size = 0;
            if (c.ReadFrameHeader(&size) != Got::kData) return;
            if (size > kMaxCommand) {
                c.Send("FAILcommand too long");
                return;  // the rest of the frame cannot be told apart from a command
            }
            std::string command(size, '\0');
            if (size && c.ReadExact(command.data(), size) != Got::kData) return;
            LogLine("fastboot: <- " + Printable(command));
            if (!Handle(c, command)) return;
        }
    }

  private:
    // Answers one command; false when the connection ends here.
    bool Handle(Connection& c, const std::string& command) {
        std::string_view cmd = command;
        auto starts = [&](std::string_view prefix) {
            if (cmd.substr(0, prefix.size()) != prefix) return false;
            cmd.remove_prefix(prefix.size());
            return true;
        };
        if (starts("getvar:")) return GetVar(c, std::string(cmd));
        if (starts("download:")) return Download(c, cmd);
        if (starts("flash:")) return Flash(c, cmd);
        if (starts("erase:")) return Erase(c, cmd);
        if (starts("oem ")) return Oem(c, cmd);
        if (starts("set_active:")) return SetActive(c, cmd);
        if (starts("flashing ")) return Flashing(c, cmd);
        static const std::pair<const char*, const char*> kGoodbyes[] = {
            {"reboot", "reboot"},
            {"reboot-bootloader", "reboot bootloader"},
            {"reboot-recovery", "reboot recovery"},
            {"reboot-fastboot", "reboot fastboot"},
            {"continue", "continue"},
            {"shutdown", "shutdown"},
        };
        for (const auto& [name, event] : kGoodbyes) {
            if (cmd == name) {
                Event(event);
                c.Send("OKAY");
                return false;  // the device goes away
            }
        }
        if (cmd == "boot") {
            if (!hasDownload_) return c.Send("FAILno image downloaded");
            Event("boot " + std::to_string(download_.size()) + " bytes");
            c.Send("OKAY");
            return false;
        }
        return c.Send("FAILunknown command");
    }

    std::vector<std::pair<std::string, std::string>> Variables() const {
        std::vector<std::pair<std::string, std::string>> v = {
            {"version", "0.4"},
            {"version-bootloader", "SIMBOOT-1.0"},
            {"version-baseband", "SIMBASEBAND-1.0"},
            {"product", "simphone"},
            {"serialno", serial_},
            {"secure", "no"},
            {"unlocked", locked_ ? "no" : "yes"},
            {"is-userspace", "no"},
            {"max-download-size", Hex(settings_.maxDownload)},
        };
        if (settings_.slotCount > 1) {
            v.push_back({"slot-count", std::to_string(settings_.slotCount)});
            v.push_back({"current-slot", currentSlot_});
        }
        for (const Partition& p : kPartitions) {
            std::string n = p.name;
            std::string type = p.type;
            if (!settings_.fsType.empty() && IsWipeable(n)) type = settings_.fsType;
            bool slotted = settings_.slotCount > 1 && IsSlotted(n);
            v.push_back({"has-slot:" + n, slotted ? "yes" : "no"});
            for (const std::string& name : slotted ? std::vector<std::string>{n + "_a", n + "_b"}
                                                   : std::vector<std::string>{n}) {
                v.push_back({"partition-size:" + name, Hex(p.size)});
                v.push_back({"partition-type:" + name, type});
                v.push_back({"is-logical:" + name, "no"});
            }
        }
        return v;
    }

    bool GetVar(Connection& c, const std::string& name) {
        if (name == "all") {
            for (const auto& [key, value] : Variables()) {
                if (!c.Send("INFO" + key + ":" + value)) return false;
            }
            return c.Send("OKAY");
        }
        for (const auto& [key, value] : Variables()) {
            if (key == name) return c.Send("OKAY" + value);
        }
        return c.Send("FAILGetVar Variable Not found");
    }

    bool Download(Connection& c, std::string_view hex) {
        uint64_t size = 0;
        bool good = !hex.empty() && hex.size() <= 8;
        for (char ch : hex) {
            int d = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (d < 0) good = false;
            size = size * 16 + static_cast<uint64_t>(d < 0 ? 0 : d);
        }
        if (!good) return c.Send("FAILbad download size");
        if (size > settings_.maxDownload) {
            return c.Send("FAILdata too large (" + std::to_string(size) + " bytes, at most " +
                          std::to_string(settings_.maxDownload) + ")");
        }
        hasDownload_ = false;
        download_.clear();
        char answer[16];
        std::snprintf(answer, sizeof answer, "DATA%08" PRIx64, size);
        if (!c.Send(answer)) return false;
        // The data comes in frames of any size that add up to exactly `size` bytes.
        std::string data(static_cast<size_t>(size), '\0');
        uint64_t done = 0;
        while (done < size) {
            uint64_t frame = 0;
            if (c.ReadFrameHeader(&frame) != Got::kData) return false;
            if (frame > size - done) {
                c.Send("FAILmore data than announced");
                return false;
            }
            if (frame && c.ReadExact(data.data() + done, frame) != Got::kData) return false;
            done += frame;
        }
        download_ = std::move(data);
        hasDownload_ = true;
        LogLine("fastboot: downloaded " + std::to_string(size) + " bytes");
        return c.Send("OKAY");
    }

    // The partition a flash or erase names: with two slots the slotted ones only as NAME_a
    // and NAME_b. `file` is the NAME.img the partition lives in.
    const Partition* Resolve(std::string_view name, std::string* file) const {
        std::string_view base = name;
        if (settings_.slotCount > 1 && name.size() > 2 && name[name.size() - 2] == '_' &&
            (name.back() == 'a' || name.back() == 'b')) {
            base = name.substr(0, name.size() - 2);
            if (!IsSlotted(base)) return nullptr;
        } else if (settings_.slotCount > 1 && IsSlotted(name)) {
            return nullptr;
        }
        *file = std::string(name);
        return FindPartition(base);
    }

    bool Flash(Connection& c, std::string_view name) {
        std::string file;
        const Partition* p = Resolve(name, &file);
        if (!p) return c.Send("FAILpartition does not exist");
        if (locked_) return c.Send("FAILFlashing is not allowed in Lock State");
        if (!hasDownload_) return c.Send("FAILno image downloaded");
        if (download_.size() > p->size) return c.Send("FAILimage too large for partition");
        if (!c.Send("INFOwriting " + std::string(name))) return false;
        if (download_.size() >= 4 && Le(download_, 0, 4) == 0xED26FF3A) {
            std::string bytes = ReadImage(file);
            std::string why = ApplySparse(download_, p->size, &bytes);
            if (!why.empty()) return c.Send("FAIL" + why);
            if (!WriteImage(file, bytes)) return c.Send("FAILflash write failure");
            return c.Send("OKAY");
        }
        if (!WriteImage(file, download_)) return c.Send("FAILflash write failure");
        return c.Send("OKAY");
    }

    bool Erase(Connection& c, std::string_view name) {
        std::string file;
        const Partition* p = Resolve(name, &file);
        if (!p) return c.Send("FAILpartition does not exist");
        if (locked_) return c.Send("FAILErasing is not allowed in Lock State");
        if (!WriteImage(file, {})) return c.Send("FAILerase failure");
        return c.Send("OKAY");
    }

    bool SetActive(Connection& c, std::string_view slot) {
        if (settings_.slotCount < 2) return c.Send("FAILslots are not supported");
        if (slot != "a" && slot != "b") return c.Send("FAILinvalid slot");
        currentSlot_ = std::string(slot);
        Event("set_active " + currentSlot_);
        return c.Send("OKAY");
    }

    // flashing lock / unlock and friends. Unlocking wipes userdata, as phones do; a locked
    // bootloader refuses flash and erase.
    bool Flashing(Connection& c, std::string_view what) {
        if (what == "unlock" || what == "lock") {
            bool lock = what == "lock";
            if (lock != locked_) {
                if (!lock) WriteImage("userdata", {});
                locked_ = lock;
            }
            Event(std::string("flashing ") + std::string(what));
            return c.Send("OKAY");
        }
        if (what == "unlock_critical" || what == "lock_critical") {
            criticalLocked_ = what == "lock_critical";
            Event(std::string("flashing ") + std::string(what));
            return c.Send("OKAY");
        }
        if (what == "get_unlock_ability") {
            if (!c.Send("INFOget_unlock_ability: 1")) return false;
            return c.Send("OKAY");
        }
        return c.Send("FAILunknown flashing command");
    }

    std::string ReadImage(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name + ".img", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool Oem(Connection& c, std::string_view args) {
        if (args == "device-info") {
            for (const char* line : {"Device tampered: false", "Device unlocked: true",
                                     "Charger screen enabled: false"}) {
                if (!c.Send(std::string("INFO") + line)) return false;
            }
            return c.Send("OKAY");
        }
        if (args.substr(0, 5) == "echo ") {
            if (!c.Send("INFO" + std::string(args.substr(5)))) return false;
            return c.Send("OKAY");
        }
        return c.Send("FAILunknown oem command");
    }

    // NAME.img gets exactly `bytes`, through a temporary file and a rename.
    bool WriteImage(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name + ".img";
        std::string temp = path + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out.flush()) return false;
        }
        return std::rename(temp.c_str(), path.c_str()) == 0;
    }

    void Event(const std::string& line) {
        std::ofstream(dir_ + "/events.log", std::ios::app) << line << "\n";
    }

    std::string dir_;
    std::string serial_;
    std::string download_;
    bool hasDownload_ = false;
    Settings settings_;
    bool locked_ = false;
    bool criticalLocked_ = false;
    std::string currentSlot_ = "a";
};

}  // namespace

void ServeFastboot(int listenFd, const std::string& partitionDir, const std::string& serial,
                   const std::atomic<bool>& stop) {
    Bootloader bootloader(partitionDir, serial);
    while (!stop.load()) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;  // an INFO line and its OKAY go out at once
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c(fd, stop);
        bootloader.Serve(c);
    }
}

}  // namespace phone
