// usb_sim: the simulated phone on "USB". It models what a Windows host meets
// through WinUSB (the host side: packets, carry-over, timeouts, exclusive open,
// unplug, stall) and what adbd over FunctionFS does with it (the device side:
// 16 KiB reads, header rules, queued writes that outlive host programs, the
// authorisation prompt), plus a fastboot bootloader (interface protocol 03).
//
// The stand-in winusb.dll (testing/usb/) forwards every WinUSB call to this
// program over loopback TCP and decides nothing itself. Each rule below names
// the fact it models, as numbered in the USB fact sheet the tests cite (W* host
// side, A* adbd, B* binding). Everything above USB (CNXN, OPEN, shell) is
// adb_device.cpp's, unchanged: this program puts it behind a socket pair.
//
// Control commands arrive on stdin, one per line; each is answered on stdout
// with "ok ..." or "error ...". See kHelp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adb_device.h"
#include "keys.h"
#include "packages.h"
#include "socket_io.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHelp =
    R"(usage: usb_sim --state-file FILE --device FIELDS [--device FIELDS]... [options]

Serves the stand-in winusb.dll on 127.0.0.1 (prints "port N" once listening).

  --device FIELDS id=ID,serial=S,packet=64|512|1024,proto=adb|fastboot,
                  driver=winusb|other,android=11|10,files=PATH[|PATH...]
                  files: the dosdevices entries of the device's interface paths
                  (written here; removed on unplug; a folder while held, W6)
  --allow MODE    always (default) | once | never | manual: what the user taps
                  at the authorisation prompt (A5)
  --allow-delay-ms N  how long the user takes to tap
  --trust-key FILE    a key already in the phone's key file (A4); repeatable
  --big-size N        bytes printed by `cat /bigfile`
  --fastboot-dir DIR  partition images of fastboot devices
  --fastboot-silent-ms N  flash and erase stay silent this long before OKAY
  --cancel-delay-ms N     delay of adbd's CancelWrites after a CNXN (A3; 100)
  --log FILE

stdin commands: unplug ID [CODE] | replug ID | hold ID | release ID |
  stall ID | tap ID once|always | device-write ID HEXBYTES | status ID | quit
)";

// ---- little-endian helpers ----

void PutU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool RecvAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Win32 error codes the host sees.
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorNoSuchDevice = 433;
constexpr uint32_t kErrorOperationAborted = 995;

// Requests of the stand-in DLL (see testing/usb/stand_in_winusb_win32.cpp).
enum Op : uint32_t {
    kOpOpen = 1,        // data: device id -> a: handle id
    kOpDescriptor = 2,  // a: type, b: index -> bytes
    kOpInterface = 3,   // -> 9-byte interface descriptor
    kOpPipe = 4,        // a: index -> pipe type, id, max packet, interval (u32 each)
    kOpSetPolicy = 5,   // a: pipe id, b: policy, data: value
    kOpGetPolicy = 6,   // a: pipe id, b: policy -> value
    kOpRead = 7,        // a: pipe id, b: length -> bytes
    kOpWrite = 8,       // a: pipe id, data
    kOpAbort = 9,       // a: pipe id
    kOpReset = 10,      // a: pipe id
    kOpFlush = 11,      // a: pipe id
    kOpAttach = 12,     // a transfer connection of an opened handle
    kOpClose = 13,      // WinUsb_Free: the handle ends before the call returns
};

constexpr uint8_t kPipeOut = 0x01;  // B1: bulk OUT 0x01, bulk IN 0x82
constexpr uint8_t kPipeIn = 0x82;
constexpr uint32_t kPolicyTimeout = 0x03;  // PIPE_TRANSFER_TIMEOUT

// A2: adbd reads in 16 KiB requests and writes payloads in 16 KiB pieces.
constexpr size_t kAdbdBlock = 16384;

// ---- the model ----

enum class AllowMode { kAlways, kOnce, kNever, kManual };

struct Options {
    AllowMode allow = AllowMode::kAlways;
    int allowDelayMs = 0;
    int cancelDelayMs = 100;
    int fastbootSilentMs = 0;
    std::string fastbootDir;
};

struct Transfer {
    std::string bytes;
    uint64_t seq = 0;
    size_t offset = 0;  // bytes already taken by the host
};

struct Handle {
    uint32_t id = 0;
    std::string deviceId;
    uint32_t timeout[2] = {0, 0};  // per pipe (OUT, IN); W3/W5: 0 = wait forever
    std::string carry;             // W1: what the device sent beyond a read's length
    uint64_t abortSeq[2] = {0, 0};
    bool closed = false;  // freed while a transfer waited
    bool dead = false;    // W7: a handle from before an unplug never works again
    uint32_t deadCode = 0;
};

struct Device;
Options gOptions;
std::mutex mu;
std::condition_variable cv;
std::map<std::string, std::shared_ptr<Device>> devices;
std::map<uint32_t, std::shared_ptr<Handle>> handles;
uint32_t nextHandle = 1;
phone::AdbSetup adbSetup;
phone::KeyRing persistedKeys;  // A4: the phone's key file
std::atomic<bool> stopping{false};

int PipeIndex(uint32_t pipeId) {
    return pipeId == kPipeIn ? 1 : pipeId == kPipeOut ? 0 : -1;
}

struct Device {
    std::string id, serial;
    uint32_t packet = 512;
    bool fastboot = false;
    bool otherClass = false;  // a WinUSB device of another kind (a camera)
    bool winusb = true;       // B5: a driver that is not WinUSB fails WinUsb_Initialize
    int android = 11;
    std::vector<std::string> files;

    bool plugged = true;
    uint32_t unplugCode = kErrorNoSuchDevice;
    bool heldByOther = false;
    uint32_t holder = 0;     // handle that holds the function (W6)
    bool inStalled = false;  // W3: a halted IN pipe fails until WinUsb_ResetPipe

    // IN endpoint: device writes waiting for the host (W8: they outlive host handles).
    std::deque<Transfer> in;
    uint64_t writeSeq = 0;

    // OUT endpoint, as adbd reads it (A1, A2).
    std::string block;  // the 16 KiB read being filled
    bool wantPayload = false;
    std::string message;  // header and the payload gathered so far
    uint32_t payloadLength = 0;
    int drops = 0;

    // Authorisation (A3-A6).
    uint64_t generation = 0;  // host CNXNs seen
    bool online = false;
    std::string hostCnxn;  // the CNXN that waits for the user
    std::string token;
    bool prompting = false;
    uint64_t promptGeneration = 0;
    std::string promptKey;

    // adbd above USB: adb_device.cpp's connection on a socket pair.
    int adbFd = -1;
    std::deque<std::string> toAdbd;
    std::shared_ptr<std::atomic<bool>> sessionStop;

    // fastboot state
    std::string fbCommand;
    uint64_t fbDownloadLeft = 0;
    std::string fbDownload, fbLast;

    void Log(const std::string& line) { phone::LogLine("usb " + id + ": " + line); }

    // ---- dosdevices entries: the file exists while the phone is plugged in and free ----
    void SyncFiles() {
        for (const std::string& f : files) {
            std::error_code ec;
            fs::remove_all(f, ec);
            if (!plugged) continue;
            if (heldByOther || holder != 0) {
                // W6: CreateFile on an interface of a function that another program
                // holds fails with ERROR_ACCESS_DENIED, which Wine gives for a folder.
                fs::create_directory(f, ec);
            } else {
                std::ofstream(f, std::ios::binary) << id;
            }
        }
    }

    // ---- IN side ----
    // A2: adbd writes a header and its payload as separate transfers, a payload in
    // 16 KiB pieces; A1: never a zero-length packet.
    void DeviceWrite(const std::string& bytes) {
        if (bytes.empty()) return;
        in.push_back(Transfer{bytes, ++writeSeq, 0});
        cv.notify_all();
    }
    void DeviceWriteMessage(const std::string& wireBytes) {
        DeviceWrite(wireBytes.substr(0, phone::kHeaderSize));
        for (size_t at = phone::kHeaderSize; at < wireBytes.size(); at += kAdbdBlock) {
            DeviceWrite(wireBytes.substr(at, kAdbdBlock));
        }
    }

    // A3: on a CNXN adbd cancels its writes not yet handed to the controller, a little
    // later; the transfer at the head of the queue is already with the controller.
    void ScheduleCancelWrites() {
        std::set<uint64_t> doomed;
        for (size_t i = 1; i < in.size(); ++i) doomed.insert(in[i].seq);
        if (doomed.empty()) return;
        std::weak_ptr<Device> self = devices[id];
        std::thread([self, doomed] {
            std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.cancelDelayMs));
            std::lock_guard lock(mu);
            auto d = self.lock();
            if (!d) return;
            std::erase_if(d->in, [&](const Transfer& t) {
                return t.offset == 0 && doomed.count(t.seq) != 0;
            });
            d->Log("cancelled " + std::to_string(doomed.size()) + " queued writes");
        }).detach();
    }

    // ---- OUT side: adbd's reads (A1, A2) ----
    void HostPacket(const std::string& packet) {
        block += packet;
        // A1: a read request completes at a short packet (a ZLP included) or when full.
        // A bootloader in its data phase reads exactly what is left of the download.
        bool downloadDone = fastboot && fbDownloadLeft > 0 && block.size() >= fbDownloadLeft;
        if (packet.size() < packet_size() || block.size() >= kAdbdBlock || downloadDone) {
            std::string b;
            b.swap(block);
            if (fastboot) {
                FastbootBlock(b);
            } else {
                AdbdBlock(b);
            }
        }
    }
    size_t packet_size() const { return packet; }

    void AdbdBlock(const std::string& b) {
        if (!wantPayload) {
            // A zero-length read where a header belongs carries nothing; passed over.
            if (b.empty()) return;
            // A2: only a block of exactly 24 bytes is a header.
            if (b.size() != phone::kHeaderSize) {
                return Drop("received packet of unexpected length while reading header (" +
                            std::to_string(b.size()) + " bytes)");
            }
            phone::Header h = phone::DecodeHeader(reinterpret_cast<const unsigned char*>(b.data()));
            if (h.magic != (h.command ^ 0xffffffffu)) return Drop("bad header magic");
            message = b;
            payloadLength = h.length;
            if (payloadLength == 0) return HostMessage();
            wantPayload = true;
            return;
        }
        // A1: a block that brings more than the payload announced drops the connection
        // (the host forgot the ZLP and its next header ran into this read).
        if (message.size() - phone::kHeaderSize + b.size() > payloadLength) {
            return Drop("received too many bytes while waiting for payload");
        }
        message += b;
        if (message.size() - phone::kHeaderSize == payloadLength) {
            wantPayload = false;
            HostMessage();
        }
    }

    void Drop(const std::string& why) {
        Log("dropping the connection: " + why);
        ++drops;
        // adbd closes its endpoints and starts over: the host sees the function go away.
        Unplug(kErrorGenFailure);
        plugged = true;
        SyncFiles();
    }

    // ---- authorisation (A3-A6) ----
    void HostMessage() {
        std::string m;
        m.swap(message);
        phone::Header h = phone::DecodeHeader(reinterpret_cast<const unsigned char*>(m.data()));
        std::string payload = m.substr(phone::kHeaderSize);
        if (h.command == phone::kCnxn) {
            // A3: every CNXN drops the connection's state, goes offline and asks again.
            ++generation;
            online = false;
            hostCnxn = m;
            ScheduleCancelWrites();
            token = phone::RandomBytes(20);
            Log("CNXN: sending AUTH token");
            DeviceWriteMessage(Encode(phone::kAuth, phone::kAuthToken, 0, token));
            return;
        }
        if (online) {
            ToAdbd(m);
            return;
        }
        if (h.command != phone::kAuth) return;
        if (h.arg0 == phone::kAuthSignature) {
            // A4: only keys in the key file count.
            if (persistedKeys.Accepts(token, payload)) {
                Log("signature accepted");
                GoOnline();
            } else {
                token = phone::RandomBytes(20);
                DeviceWriteMessage(Encode(phone::kAuth, phone::kAuthToken, 0, token));
            }
            return;
        }
        if (h.arg0 == phone::kAuthPublicKey) {
            // A6 (Android 11+): one prompt at a time.
            if (prompting && android >= 11) return;
            prompting = true;
            promptGeneration = generation;
            promptKey = payload;
            Log("prompt shown");
            if (gOptions.allow == AllowMode::kAlways || gOptions.allow == AllowMode::kOnce) {
                bool always = gOptions.allow == AllowMode::kAlways;
                std::weak_ptr<Device> self = devices[id];
                std::thread([self, always] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.allowDelayMs));
                    std::lock_guard lock(mu);
                    if (auto d = self.lock()) d->Tap(always);
                }).detach();
            }
        }
    }

    // The user taps Allow on the prompt.
    bool Tap(bool always) {
        if (!prompting) return false;
        prompting = false;
        if (always) {
            // A5: only "always allow" writes the key file.
            std::string why;
            if (auto key = phone::ParsePublicKey(promptKey, &why))
                persistedKeys.Add(std::move(key));
        }
        // A6: Android 11+ ignores an Allow for a prompt of an older connection;
        // Android 10 sends CNXN on the current connection whatever happened since,
        // so a tap after the host gave up leaves a CNXN queued for the next program.
        if (android >= 11 && promptGeneration != generation) {
            Log("tap for an older prompt ignored");
            return true;
        }
        Log(std::string("allowed ") + (always ? "always" : "once"));
        GoOnline();
        return true;
    }

    void GoOnline() {
        online = true;  // A5: an "allow once" lasts until the next CNXN
        ToAdbd(hostCnxn);
    }

    static std::string Encode(uint32_t command, uint32_t arg0, uint32_t arg1, std::string data) {
        return phone::EncodeMessage(phone::Message{command, arg0, arg1, std::move(data)}, false);
    }

    void ToAdbd(const std::string& bytes) {
        toAdbd.push_back(bytes);
        cv.notify_all();
    }

    // ---- unplug / re-plug (W7) ----
    void Unplug(uint32_t code) {
        plugged = false;
        unplugCode = code;
        for (auto& [hid, h] : handles) {
            if (h->deviceId == id && !h->dead) {
                h->dead = true;
                h->deadCode = code;
            }
        }
        holder = 0;
        in.clear();
        block.clear();
        message.clear();
        wantPayload = false;
        online = false;
        prompting = false;
        fbDownloadLeft = 0;
        RestartSession();
        SyncFiles();
        cv.notify_all();
    }

    void RestartSession();

    // ---- fastboot (interface protocol 03) ----
    void FastbootBlock(const std::string& b);
};

// adbd above USB: adb_device.cpp's connection, told there is no authorisation to do
// (the USB layer above did it), on one end of a socket pair.
void Device::RestartSession() {
    if (fastboot) return;
    if (sessionStop) sessionStop->store(true);
    if (adbFd >= 0) ::shutdown(adbFd, SHUT_RDWR);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    adbFd = sv[0];
    toAdbd.clear();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    sessionStop = stop;
    int daemonFd = sv[1];
    std::thread([daemonFd, stop] {
        phone::AdbSetup setup = adbSetup;
        setup.mode = phone::Mode::kNoAuth;
        phone::ServeAdbConnection(daemonFd, setup, *stop);
    }).detach();
    std::weak_ptr<Device> self = devices[id];
    int fd = adbFd;
    // Reader: what adbd writes becomes IN transfers.
    std::thread([self, fd, stop] {
        for (;;) {
            unsigned char head[phone::kHeaderSize];
            if (!RecvAll(fd, head, sizeof head)) break;
            phone::Header h = phone::DecodeHeader(head);
            std::string bytes(reinterpret_cast<char*>(head), sizeof head);
            std::string payload(h.length, '\0');
            if (h.length && !RecvAll(fd, payload.data(), h.length)) break;
            bytes += payload;
            std::lock_guard lock(mu);
            auto d = self.lock();
            if (!d || stop->load()) break;
            d->DeviceWriteMessage(bytes);
        }
        ::close(fd);
    }).detach();
    // Writer: host messages that passed the USB layer go to adbd.
    std::thread([self, fd, stop] {
        for (;;) {
            std::string bytes;
            {
                std::unique_lock lock(mu);
                auto d = self.lock();
                if (!d) return;
                cv.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return stop->load() || !d->toAdbd.empty(); });
                if (stop->load()) return;
                if (d->toAdbd.empty()) continue;
                bytes = std::move(d->toAdbd.front());
                d->toAdbd.pop_front();
            }
            if (!phone::SendAll(fd, bytes)) return;
        }
    }).detach();
}

void Device::FastbootBlock(const std::string& b) {
    auto reply = [&](const std::string& text) { DeviceWrite(text); };
    if (fbDownloadLeft > 0) {
        size_t take = std::min<uint64_t>(fbDownloadLeft, b.size());
        fbDownload.append(b, 0, take);
        fbDownloadLeft -= take;
        if (fbDownloadLeft == 0) {
            fbLast = std::move(fbDownload);
            fbDownload.clear();
            reply("OKAY");
        }
        return;
    }
    if (b.empty()) return;
    std::string cmd = b;
    Log("fastboot <- " + cmd.substr(0, 64));
    auto starts = [&](const char* p) { return cmd.rfind(p, 0) == 0; };
    if (starts("getvar:")) {
        std::string name = cmd.substr(7);
        if (name == "serialno") return reply("OKAY" + serial);
        if (name == "product") return reply("OKAYsimdev");
        if (name == "version") return reply("OKAY0.4");
        if (name == "max-download-size") return reply("OKAY0x04000000");
        return reply("FAILunknown variable");
    }
    if (starts("download:")) {
        uint64_t size = std::strtoull(cmd.c_str() + 9, nullptr, 16);
        if (size == 0 || size > 0x04000000) return reply("FAILdata too large");
        char text[16];
        std::snprintf(text, sizeof text, "DATA%08llx", static_cast<unsigned long long>(size));
        fbDownloadLeft = size;
        fbDownload.clear();
        return reply(text);
    }
    bool flash = starts("flash:");
    if (flash || starts("erase:")) {
        std::string name = cmd.substr(6);
        std::string image = flash ? fbLast : std::string();
        std::weak_ptr<Device> self = devices[id];
        // G2: a long flash or erase keeps the reply back for as long as it takes.
        std::thread([self, name, image] {
            std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.fastbootSilentMs));
            std::lock_guard lock(mu);
            auto d = self.lock();
            if (!d || !d->plugged) return;
            if (!gOptions.fastbootDir.empty()) {
                std::ofstream(gOptions.fastbootDir + "/" + name + ".img", std::ios::binary)
                    << image;
            }
            d->DeviceWrite("OKAY");
        }).detach();
        return;
    }
    if (cmd == "reboot" || cmd == "reboot-bootloader" || cmd == "continue") return reply("OKAY");
    reply("FAILunknown command");
}

// ---- host requests ----

struct Reply {
    uint32_t error = 0;
    std::string data;
};

std::string DeviceDescriptor(const Device& d) {
    std::string s;
    s += char(18);
    s += char(1);                      // DEVICE
    s += char(0x00), s += char(0x02);  // USB 2.00
    s += char(0), s += char(0), s += char(0);
    s += char(64);                     // control endpoint
    s += char(0xd1), s += char(0x18);  // 18d1
    s += d.fastboot ? char(0x00) : char(0xe7);
    s += d.fastboot ? char(0x4e) : char(0x4e);
    s += char(0x00), s += char(0x01);
    s += char(1), s += char(2);
    s += char(d.serial.empty() ? 0 : 3);  // no serial string when there is none
    s += char(1);
    return s;
}

std::string InterfaceDescriptor(const Device& d) {
    // B1: class FF/42/01 (fastboot 03), two bulk endpoints.
    std::string s;
    s += char(9), s += char(4), s += char(0), s += char(0), s += char(2);
    if (d.otherClass) return s + char(0x0e) + char(0x01) + char(0x00) + char(0);
    s += char(0xff), s += char(0x42), s += char(d.fastboot ? 0x03 : 0x01), s += char(4);
    return s;
}

std::string EndpointDescriptor(uint8_t address, uint32_t packet) {
    std::string s;
    s += char(7), s += char(5), s += char(address), s += char(2);
    s += char(packet & 0xff), s += char(packet >> 8), s += char(0);
    return s;
}

std::string StringDescriptor(const std::string& text) {
    std::string s;
    s += char(2 + 2 * text.size());
    s += char(3);
    for (char c : text) s += c, s += char(0);
    return s;
}

Reply Error(uint32_t code) {
    return Reply{code, {}};
}

bool ProgramGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::shared_ptr<Device> DeviceOf(const Handle& h) {
    auto it = devices.find(h.deviceId);
    return it == devices.end() ? nullptr : it->second;
}

// W1: a read is rounded up to whole packets and completes at a short packet or when
// the rounded buffer is full; what lies beyond the length asked is kept for the next
// read. W2: transfers that fill whole packets run into the next one. W3: at the
// pipe's timeout the read is cancelled and what it gathered is lost. Windows closes
// the handles of a process that ends and cancels its pending I/O, so a read waiting
// for the phone also ends when the program's connection `fd` hangs up, and the
// device is free for the next program (W6).
Reply Read(std::unique_lock<std::mutex>& lock, Handle& h, Device& d, uint32_t length, int fd) {
    if (!h.carry.empty()) {
        size_t n = std::min<size_t>(length, h.carry.size());
        Reply r{0, h.carry.substr(0, n)};
        h.carry.erase(0, n);
        return r;
    }
    if (length == 0) return Reply{};
    size_t rounded = (length + d.packet - 1) / d.packet * d.packet;
    uint32_t timeout = h.timeout[1];
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    uint64_t abortSeq = h.abortSeq[1];
    std::string got;
    for (;;) {
        if (h.dead) return Error(h.deadCode);
        if (h.closed || h.abortSeq[1] != abortSeq) return Error(kErrorOperationAborted);
        if (d.inStalled) return Error(kErrorGenFailure);
        bool complete = false;
        while (!complete && got.size() < rounded && !d.in.empty()) {
            Transfer& t = d.in.front();
            size_t n = std::min<size_t>(d.packet, t.bytes.size() - t.offset);
            got.append(t.bytes, t.offset, n);
            t.offset += n;
            if (t.offset == t.bytes.size()) d.in.pop_front();
            complete = n < d.packet;  // a short packet ends the read
        }
        if (complete || got.size() == rounded) break;
        if (ProgramGone(fd)) return Error(kErrorOperationAborted);
        auto wake = Clock::now() + std::chrono::milliseconds(100);
        if (timeout != 0 && deadline < wake) wake = deadline;
        cv.wait_until(lock, wake);
        if (timeout != 0 && Clock::now() >= deadline) {
            return Error(kErrorSemTimeout);  // `got` is lost with the cancelled request
        }
    }
    if (got.size() > length) {
        h.carry = got.substr(length);
        got.resize(length);
    }
    return Reply{0, got};
}

// W4: a zero-length write is a zero-length packet.
Reply Write(Handle& h, Device& d, const std::string& data) {
    if (h.dead) return Error(h.deadCode);
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(d.packet, data.size() - at);
        d.HostPacket(data.substr(at, n));
        if (h.dead) return Error(h.deadCode);
        at += n;
        if (n < d.packet) break;  // the short (or zero-length) packet ends the transfer
    } while (at < data.size());
    return Reply{0, {}};
}

Reply Handle1(std::unique_lock<std::mutex>& lock, int fd, uint32_t op, uint32_t hid, uint32_t a,
              uint32_t b, const std::string& data, uint32_t* newHandle) {
    if (op == kOpOpen) {
        auto it = devices.find(data);
        if (it == devices.end() || !it->second->plugged) return Error(kErrorNoSuchDevice);
        Device& d = *it->second;
        // B5: WinUsb_Initialize fails on a function bound to another driver.
        if (!d.winusb) return Error(kErrorInvalidFunction);
        // W6: one program at a time.
        if (d.heldByOther || d.holder != 0) return Error(kErrorAccessDenied);
        auto h = std::make_shared<Handle>();
        h->id = nextHandle++;
        h->deviceId = d.id;
        handles[h->id] = h;
        d.holder = h->id;
        d.SyncFiles();
        d.Log("opened by handle " + std::to_string(h->id));
        *newHandle = h->id;
        Reply r;
        PutU32(&r.data, h->id);
        return r;
    }
    auto hit = handles.find(hid);
    if (hit == handles.end()) return Error(kErrorInvalidHandle);
    std::shared_ptr<Handle> keep = hit->second;  // a read may outlive the handle's entry
    Handle& h = *keep;
    auto dev = DeviceOf(h);
    if (!dev) return Error(kErrorInvalidHandle);
    Device& d = *dev;
    switch (op) {
        case kOpDescriptor: {
            if (h.dead) return Error(h.deadCode);
            if (a == 1) return Reply{0, DeviceDescriptor(d)};
            if (a == 2) {
                std::string body = InterfaceDescriptor(d) + EndpointDescriptor(kPipeOut, d.packet) +
                                   EndpointDescriptor(kPipeIn, d.packet);
                std::string c;
                c += char(9), c += char(2);
                c += char((9 + body.size()) & 0xff), c += char((9 + body.size()) >> 8);
                c += char(1), c += char(1), c += char(0), c += char(0x80), c += char(250);
                return Reply{0, c + body};
            }
            if (a == 3) {
                if (b == 0) return Reply{0, std::string("\x04\x03\x09\x04", 4)};
                if (b == 1) return Reply{0, StringDescriptor("SimVendor")};
                if (b == 2) return Reply{0, StringDescriptor("SimPhone")};
                if (b == 3 && !d.serial.empty()) return Reply{0, StringDescriptor(d.serial)};
                if (b == 4)
                    return Reply{0, StringDescriptor(d.fastboot ? "fastboot" : "ADB Interface")};
            }
            return Error(kErrorGenFailure);
        }
        case kOpInterface:
            return Reply{0, InterfaceDescriptor(d)};
        case kOpPipe: {
            if (a > 1) return Error(259);  // ERROR_NO_MORE_ITEMS
            Reply r;
            PutU32(&r.data, 2);  // bulk
            PutU32(&r.data, a == 0 ? kPipeOut : kPipeIn);
            PutU32(&r.data, d.packet);
            PutU32(&r.data, 0);
            return r;
        }
        case kOpSetPolicy: {
            int p = PipeIndex(a);
            if (p < 0 || data.size() < 4) return Error(kErrorInvalidParameter);
            if (b == kPolicyTimeout)
                h.timeout[p] = GetU32(reinterpret_cast<const unsigned char*>(data.data()));
            return Reply{};
        }
        case kOpGetPolicy: {
            int p = PipeIndex(a);
            if (p < 0) return Error(kErrorInvalidParameter);
            Reply r;
            if (b == kPolicyTimeout) {
                PutU32(&r.data, h.timeout[p]);
            } else {
                r.data.push_back(0);  // W3: the other policies are off by default
            }
            return r;
        }
        case kOpRead:
            if (a != kPipeIn) return Error(kErrorInvalidParameter);
            return Read(lock, h, d, b, fd);
        case kOpWrite:
            if (a != kPipeOut) return Error(kErrorInvalidParameter);
            return Write(h, d, data);
        case kOpAbort: {
            int p = PipeIndex(a);
            if (p < 0) return Error(kErrorInvalidParameter);
            ++h.abortSeq[p];
            cv.notify_all();
            return Reply{};
        }
        case kOpReset:
            if (h.dead) return Error(h.deadCode);
            if (a == kPipeIn) d.inStalled = false;
            h.carry.clear();
            return Reply{};
        case kOpFlush:
            h.carry.clear();
            return Reply{};
        default:
            return Error(kErrorInvalidFunction);
    }
}

void CloseHandle(uint32_t hid) {
    auto it = handles.find(hid);
    if (it == handles.end()) return;
    auto h = it->second;
    h->closed = true;
    handles.erase(it);
    // W1: the carry-over dies with the handle; W8: the device's queue does not.
    if (auto d = DeviceOf(*h)) {
        if (d->holder == hid) {
            d->holder = 0;
            d->SyncFiles();
        }
        d->Log("handle " + std::to_string(hid) + " closed");
    }
    cv.notify_all();
}

void ServeHost(int fd) {
    uint32_t owned = 0;  // the handle whose life is this connection
    for (;;) {
        unsigned char head[20];
        if (!RecvAll(fd, head, sizeof head)) break;
        uint32_t op = GetU32(head), hid = GetU32(head + 4), a = GetU32(head + 8),
                 b = GetU32(head + 12), len = GetU32(head + 16);
        if (len > (64u << 20)) break;
        std::string data(len, '\0');
        if (len && !RecvAll(fd, data.data(), len)) break;
        Reply r;
        {
            std::unique_lock lock(mu);
            if (op == kOpAttach) {
                r = handles.count(hid) ? Reply{} : Error(kErrorInvalidHandle);
            } else if (op == kOpClose) {
                CloseHandle(hid);
                if (hid == owned) owned = 0;
            } else {
                uint32_t fresh = 0;
                r = Handle1(lock, fd, op, hid, a, b, data, &fresh);
                if (fresh) owned = fresh;
            }
        }
        std::string out;
        PutU32(&out, r.error);
        PutU32(&out, static_cast<uint32_t>(r.data.size()));
        out += r.data;
        if (!phone::SendAll(fd, out)) break;
    }
    if (owned) {
        std::lock_guard lock(mu);
        CloseHandle(owned);
    }
    ::close(fd);
}

// ---- control ----

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

std::string Control(const std::string& line) {
    std::vector<std::string> w;
    {
        std::istringstream in(line);
        std::string x;
        while (in >> x) w.push_back(x);
    }
    if (w.empty()) return "error empty";
    if (w[0] == "quit") {
        stopping.store(true);
        return "ok";
    }
    if (w.size() < 2) return "error usage";
    std::lock_guard lock(mu);
    auto it = devices.find(w[1]);
    if (it == devices.end()) return "error no device " + w[1];
    Device& d = *it->second;
    if (w[0] == "unplug") {
        d.Unplug(w.size() > 2 ? uint32_t(std::stoul(w[2])) : kErrorNoSuchDevice);
        d.Log("unplugged");
    } else if (w[0] == "replug") {
        // A new plug-in: a fresh adbd connection; "allow once" is forgotten with it.
        d.plugged = true;
        d.SyncFiles();
        d.Log("plugged in");
    } else if (w[0] == "hold") {
        d.heldByOther = true;
        d.SyncFiles();
    } else if (w[0] == "release") {
        d.heldByOther = false;
        d.SyncFiles();
    } else if (w[0] == "stall") {
        d.inStalled = true;
        cv.notify_all();
    } else if (w[0] == "tap") {
        if (!d.Tap(w.size() > 2 && w[2] == "always")) return "error no prompt";
    } else if (w[0] == "device-write") {
        std::string bytes;
        const std::string& hex = w.size() > 2 ? w[2] : std::string();
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        d.DeviceWrite(bytes);
    } else if (w[0] == "device-write-message") {
        // An adbd message as adbd writes it (header, then 16 KiB pieces), payload of
        // w[3] bytes; for the double's own tests.
        uint32_t cmd = phone::kWrte;
        size_t size = w.size() > 2 ? std::stoul(w[2]) : 0;
        d.DeviceWriteMessage(Device::Encode(cmd, 1, 1, std::string(size, 'x')));
    } else if (w[0] == "status") {
        size_t queued = 0;
        for (const Transfer& t : d.in) queued += t.bytes.size() - t.offset;
        return "ok plugged=" + std::to_string(d.plugged) +
               " held=" + std::to_string(d.holder != 0 || d.heldByOther) +
               " queued=" + std::to_string(queued) + " drops=" + std::to_string(d.drops) +
               " online=" + std::to_string(d.online) + " prompting=" + std::to_string(d.prompting) +
               " generation=" + std::to_string(d.generation);
    } else {
        return "error unknown command";
    }
    return "ok";
}

int Fail(const std::string& m) {
    std::fprintf(stderr, "usb_sim: %s\n", m.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stateFile, logPath;
    long long bigSize = 8 << 20;
    std::vector<std::string> deviceFields, trust;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (i + 1 >= argc) return Fail("missing value for " + a);
        std::string v = argv[++i];
        if (a == "--state-file") {
            stateFile = v;
        } else if (a == "--device") {
            deviceFields.push_back(v);
        } else if (a == "--allow") {
            static const std::map<std::string, AllowMode> kModes = {{"always", AllowMode::kAlways},
                                                                    {"once", AllowMode::kOnce},
                                                                    {"never", AllowMode::kNever},
                                                                    {"manual", AllowMode::kManual}};
            if (!kModes.count(v)) return Fail("bad --allow " + v);
            gOptions.allow = kModes.at(v);
        } else if (a == "--allow-delay-ms") {
            gOptions.allowDelayMs = std::atoi(v.c_str());
        } else if (a == "--cancel-delay-ms") {
            gOptions.cancelDelayMs = std::atoi(v.c_str());
        } else if (a == "--fastboot-silent-ms") {
            gOptions.fastbootSilentMs = std::atoi(v.c_str());
        } else if (a == "--fastboot-dir") {
            gOptions.fastbootDir = v;
        } else if (a == "--trust-key") {
            trust.push_back(v);
        } else if (a == "--big-size") {
            bigSize = std::atoll(v.c_str());
        } else if (a == "--log") {
            logPath = v;
        } else {
            return Fail("unknown option " + a);
        }
    }
    if (stateFile.empty() || deviceFields.empty())
        return Fail("--state-file and --device are required");
    if (!logPath.empty()) phone::SetLogFile(logPath);
    signal(SIGPIPE, SIG_IGN);

    for (const std::string& path : trust) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string why;
        auto key = phone::ParsePublicKey(text.str(), &why);
        if (!key) return Fail(path + ": " + why);
        persistedKeys.Add(std::move(key));
    }

    static phone::PackageStore packages;
    {
        std::string why;
        std::map<std::string, std::string> defaults = {{"com.huawei.android.hwouc", "enabled"},
                                                       {"com.android.settings", "enabled"}};
        if (!packages.Open(stateFile, defaults, &why)) return Fail(why);
    }
    static phone::KeyRing unusedKeys;
    adbSetup.keys = &unusedKeys;
    adbSetup.eventFile = stateFile + ".events";
    adbSetup.shell.packages = &packages;
    adbSetup.shell.android = 11;
    adbSetup.shell.product = "simphone";
    adbSetup.shell.model = "SimPhone_11";
    adbSetup.shell.device = "simdev";
    adbSetup.shell.bigSize = static_cast<size_t>(bigSize);

    {
        std::lock_guard lock(mu);
        for (const std::string& fields : deviceFields) {
            auto d = std::make_shared<Device>();
            for (const std::string& kv : Split(fields, ',')) {
                auto eq = kv.find('=');
                if (eq == std::string::npos) return Fail("bad --device " + fields);
                std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
                if (k == "id")
                    d->id = v;
                else if (k == "serial")
                    d->serial = v;
                else if (k == "packet")
                    d->packet = uint32_t(std::stoul(v));
                else if (k == "proto")
                    d->fastboot = v == "fastboot", d->otherClass = v == "other";
                else if (k == "driver")
                    d->winusb = v == "winusb";
                else if (k == "android")
                    d->android = std::stoi(v);
                else if (k == "files")
                    d->files = Split(v, '|');
                else
                    return Fail("bad --device key " + k);
            }
            if (d->id.empty()) return Fail("--device needs id=");
            if (d->packet != 64 && d->packet != 512 && d->packet != 1024) {
                return Fail("packet must be 64, 512 or 1024");  // A1
            }
            adbSetup.shell.serial = d->serial;
            devices[d->id] = d;
            d->SyncFiles();
            d->RestartSession();
        }
    }

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, 64) != 0) {
        return Fail("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::string answer = Control(line);
            std::printf("%s\n", answer.c_str());
            std::fflush(stdout);
            if (stopping.load()) break;
        }
        stopping.store(true);
    }).detach();

    while (!stopping.load()) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        std::thread(ServeHost, fd).detach();
    }
    {
        std::lock_guard lock(mu);
        for (auto& [id, d] : devices) {
            for (const std::string& f : d->files) {
                std::error_code ec;
                fs::remove_all(f, ec);
            }
        }
    }
    std::_Exit(0);
}
