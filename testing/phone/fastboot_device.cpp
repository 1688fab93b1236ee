// The simulated phone's bootloader: fastboot over TCP. After the "FBnn" handshake every message,
// either way, is an 8-byte big-endian length and its bytes. Commands are text; answers are
// OKAY / FAIL / INFO / DATA. The phone keeps the last download across connections, as a
// bootloader keeps it in memory while hosts come and go.
//
// Besides the NAME.img images, partitionDir gets `events.log`: one line per reboot, continue,
// boot or shutdown request ("reboot bootloader", "boot 4096 bytes").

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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb_device.h"  // LogLine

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
    {"misc", "raw", 1ull << 20},
};

const Partition* FindPartition(std::string_view name) {
    for (const Partition& p : kPartitions) {
        if (name == p.name) return &p;
    }
    return nullptr;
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

    bool WriteAll(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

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
            {"unlocked", "yes"},
            {"is-userspace", "no"},
            {"max-download-size", Hex(kMaxDownload)},
        };
        for (const Partition& p : kPartitions) {
            std::string n = p.name;
            v.push_back({"partition-size:" + n, Hex(p.size)});
            v.push_back({"partition-type:" + n, p.type});
            v.push_back({"has-slot:" + n, "no"});
            v.push_back({"is-logical:" + n, "no"});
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
        if (size > kMaxDownload) {
            return c.Send("FAILdata too large (" + std::to_string(size) + " bytes, at most " +
                          std::to_string(kMaxDownload) + ")");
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

    bool Flash(Connection& c, std::string_view name) {
        const Partition* p = FindPartition(name);
        if (!p) return c.Send("FAILpartition does not exist");
        if (!hasDownload_) return c.Send("FAILno image downloaded");
        if (download_.size() > p->size) return c.Send("FAILimage too large for partition");
        if (!c.Send("INFOwriting " + std::string(name))) return false;
        if (!WriteImage(p->name, download_)) return c.Send("FAILflash write failure");
        return c.Send("OKAY");
    }

    bool Erase(Connection& c, std::string_view name) {
        const Partition* p = FindPartition(name);
        if (!p) return c.Send("FAILpartition does not exist");
        if (!WriteImage(p->name, {})) return c.Send("FAILerase failure");
        return c.Send("OKAY");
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
