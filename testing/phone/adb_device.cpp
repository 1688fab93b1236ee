/*
 * Emulates an adb daemon on one accepted socket: ServeAdbConnection builds a Connection, which
 * reads framed messages, runs the CNXN and AUTH handshake, then serves the streams the host opens
 * until the socket closes, the stop flag is set or a handler returns false. Each open stream lives
 * in streams_ under the phone's id; its reply bytes collect in pending, and Pump sends them one
 * WRTE at a time, each after the host's OKAY for the one before. Shell, sync, exec and reboot
 * services decide what goes into pending, and shells that read input keep the stream open and add
 * output as input arrives. The setup's mode switches in failure behaviours such as offline,
 * garbage, drop, big output and unauthorized. Log lines from every connection go through one
 * mutex-guarded file.
 */
#include "adb_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "installer.h"
#include "socket_io.h"
#include "sync_service.h"
#include "wire.h"

namespace phone {

namespace {

// Guards logFile and also the prompt-file appends in HandleAuth, so concurrent connections write
// whole lines.
std::mutex logMutex;
// Null until SetLogFile opens it; LogLine writes nothing before that.
FILE* logFile = nullptr;

// 1 MiB, the largest payload a phone of Android 7 or later offers; older phones offer kMaxData6.
constexpr uint32_t kMaxData11 = 1u << 20;
constexpr uint32_t kMaxData6 = 4096;

// kData means bytes are ready (for ReadExact: all were read), kClosed an error or end of stream,
// kStopped the stop flag.
enum class Got { kData, kClosed, kStopped };

// Waits for `fd` to become readable, waking every 200 ms to look at `stop`.
Got WaitReadable(int fd, const std::atomic<bool>& stop) {
    // A timeout just loops back to check stop, so setting stop ends the wait within about 200 ms;
    // a poll error other than EINTR counts as closed.
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r > 0) return Got::kData;
        if (r < 0 && errno != EINTR) return Got::kClosed;
    }
    return Got::kStopped;
}

// Loops over partial recv calls until all `size` bytes are in; a peer that shuts down mid-read
// gives kClosed, so a message cut short never counts as received.
Got ReadExact(int fd, char* buf, size_t size, const std::atomic<bool>& stop) {
    size_t done = 0;
    while (done < size) {
        Got g = WaitReadable(fd, stop);
        if (g != Got::kData) return g;
        ssize_t n = ::recv(fd, buf + done, size - done, 0);
        if (n == 0) return Got::kClosed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Got::kClosed;
        }
        done += static_cast<size_t>(n);
    }
    return Got::kData;
}

// Sleeps in 20 ms steps so a stop request cuts the wait short; callers check stop again
// afterwards.
void SleepUnlessStopped(int ms, const std::atomic<bool>& stop) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One id byte, the length as 4 bytes little-endian, then the data: id 1 with "hi" gives 01 02 00
// 00 00 'h' 'i'.
std::string ShellPacket(char id, std::string_view data) {
    std::string out(1, id);
    uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(data);
    return out;
}

// hostId is the host's id for the stream; every WRTE and OKAY must name both it and the phone's
// id, or it is ignored.
struct Stream {
    uint32_t hostId = 0;
    std::string pending;       // bytes to send, from `sent` on
    size_t sent = 0;           // taken from the front without moving the rest (a pull is big)
    bool awaitingAck = false;  // a WRTE is out and its OKAY has not come back
    // Set in drop mode: Pump ends the connection right after the stream's first WRTE.
    bool dropAfterFirst = false;
    // Pump ends the whole connection after this stream's CLSE.
    bool rebootAfter = false;
    std::unique_ptr<SyncSession> sync;  // a sync: stream, open until QUIT
    // A streamed install (P1): the APK's bytes still to come, and those so far.
    bool installing = false;
    // Parsed from the exec command; its size is the number of APK bytes expected in WRTEs.
    InstallRequest install;
    std::string apk;
    // A shell that takes the host's input as it comes: `cat` echoes it, a shell without a
    // command runs it line by line.
    enum class Input { kNone, kEcho, kLines } input = Input::kNone;
    bool v2 = false;
    bool pty = false;
    std::string packet;  // v2: the start of a packet from the host
    std::string line;    // kLines: the line typed so far
    // Status of the last line run, reported as the exit status when the host closes stdin.
    int lastStatus = 0;
};

// Holds references to setup and stop, which must outlive it; one object serves one socket for one
// Serve call.
class Connection {
  public:
    Connection(int fd, const AdbSetup& setup, const std::atomic<bool>& stop)
        : fd_(fd), setup_(setup), stop_(stop) {
        // Android 7 and later announce kVersionSkipSum and 1 MiB payloads, older phones
        // kVersionChecked and 4096 bytes.
        ownVersion_ = setup.android >= 7 ? kVersionSkipSum : kVersionChecked;
        ownMax_ = setup.android >= 7 ? kMaxData11 : kMaxData6;
        // Stays at the phone's own maximum until the host's CNXN narrows it.
        maxData_ = ownMax_;
    }

    // Offline and garbage modes never speak the protocol; the other modes read messages until the
    // socket closes, stop is set or a handler returns false.
    void Serve() {
        switch (setup_.mode) {
            case Mode::kOffline:
                Swallow(false);
                return;
            case Mode::kGarbage:
                Swallow(true);
                return;
            default:
                break;
        }
        Message m;
        while (ReadMessage(&m)) {
            if (!Handle(m)) return;
        }
    }

  private:
    // Reads and drops whatever the host sends; in garbage mode answers each
    // read with random bytes (64 KiB at most).
    void Swallow(bool garbage) {
        char buf[4096];
        // Counts junk sent, so garbage stops after 64 KiB in all while reads keep being drained.
        size_t sent = 0;
        while (WaitReadable(fd_, stop_) == Got::kData) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (garbage && sent < 65536) {
                std::string junk = RandomBytes(1024);
                // Never let the junk begin like a real message.
                if (junk.compare(0, 4, "CNXN") == 0 || junk.compare(0, 4, "AUTH") == 0) {
                    junk[0] = 'x';
                }
                if (!SendAll(fd_, junk)) return;
                sent += junk.size();
            }
        }
    }

    // Loops so that a payload with a wrong sum on an old phone is skipped instead of ending the
    // connection; a closed socket, stop, or a header HeaderProblem rejects returns false and ends
    // Serve.
    bool ReadMessage(Message* m) {
        for (;;) {
            unsigned char head[kHeaderSize];
            if (ReadExact(fd_, reinterpret_cast<char*>(head), kHeaderSize, stop_) != Got::kData) {
                return false;
            }
            Header h = DecodeHeader(head);
            if (auto problem = HeaderProblem(h, ownMax_)) {
                LogLine("adb: dropping the connection: " + *problem);
                return false;
            }
            m->command = h.command;
            m->arg0 = h.arg0;
            m->arg1 = h.arg1;
            // Sizing the payload first lets ReadExact fill it in place; length 0 leaves it empty
            // and skips the read.
            m->data.assign(h.length, '\0');
            if (h.length && ReadExact(fd_, m->data.data(), h.length, stop_) != Got::kData) {
                return false;
            }
            // Old daemons check the sum of every payload and ignore a packet whose sum is wrong.
            if (setup_.android < 7 && h.check != ByteSum(m->data)) {
                LogLine("adb: ignoring " + CommandName(h.command) + " with a wrong byte sum");
                continue;
            }
            LogLine("adb: <- " + CommandName(h.command) + " " + std::to_string(h.arg0) + " " +
                    std::to_string(h.arg1) + " (" + std::to_string(h.length) + " bytes)");
            return true;
        }
    }

    // The payload sum goes out on old phones and whenever the negotiated version is
    // kVersionChecked; otherwise it is left out.
    bool Send(uint32_t command, uint32_t arg0, uint32_t arg1, std::string data = {}) {
        bool withSum = setup_.android < 7 || version_ == kVersionChecked;
        LogLine("adb: -> " + CommandName(command) + " " + std::to_string(arg0) + " " +
                std::to_string(arg1) + " (" + std::to_string(data.size()) + " bytes)");
        return SendAll(fd_, EncodeMessage(Message{command, arg0, arg1, std::move(data)}, withSum));
    }

    // Product "p", model "m", device "d" give
    // "device::ro.product.name=p;ro.product.model=m;ro.product.device=d;", then the feature list
    // on Android 7 and later, or a trailing NUL byte before.
    std::string Banner() const {
        const ShellSetup& s = setup_.shell;
        std::string b = "device::ro.product.name=" + s.product + ";ro.product.model=" + s.model +
                        ";ro.product.device=" + s.device + ";";
        if (setup_.android >= 7) {
            b += "features=shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,"
                 "fixed_push_symlink_timestamp";
        } else {
            b.push_back('\0');
        }
        return b;
    }

    // online_ is set before the CNXN goes out, so every later message is handled as stream
    // traffic.
    bool GoOnline() {
        online_ = true;
        return Send(kCnxn, ownVersion_, ownMax_, Banner());
    }

    // Keeps the fresh 20-byte token in token_; HandleAuth checks signatures against the latest
    // one, so each refusal issues a new token.
    bool SendToken() {
        token_ = RandomBytes(20);
        return Send(kAuth, kAuthToken, 0, token_);
    }

    // Before the host's CNXN every other message is ignored; between CNXN and going online only
    // AUTH counts. Returning false ends the connection.
    bool Handle(const Message& m) {
        if (m.command == kCnxn) return HandleConnect(m);
        if (!gotConnect_) return true;  // nothing counts before the host's CNXN
        if (!online_) {
            if (m.command == kAuth) return HandleAuth(m);
            return true;
        }
        switch (m.command) {
            case kOpen:
                return HandleOpen(m);
            case kOkay:
                return HandleOkay(m);
            case kWrte: {
                // In WRTE arg0 is the host's id and arg1 the phone's; a write to an unknown stream
                // or with a mismatched host id is dropped without an OKAY.
                auto it = streams_.find(m.arg1);
                if (it == streams_.end() || it->second.hostId != m.arg0) return true;
                if (it->second.installing) {
                    Stream& s = it->second;
                    // Bytes beyond the announced size are cut off; once all have arrived the
                    // install runs and its output becomes the stream's pending reply.
                    s.apk.append(m.data, 0, std::min(m.data.size(), s.install.size - s.apk.size()));
                    if (!Send(kOkay, m.arg1, m.arg0)) return false;
                    if (s.apk.size() < s.install.size) return true;
                    s.installing = false;
                    s.pending = InstallApk(s.install, s.apk, setup_.shell.packages);
                    s.apk.clear();
                    return Pump(m.arg1);
                }
                if (it->second.sync) {
                    // Each sync request's answer is queued and pumped after the OKAY for the
                    // write.
                    it->second.pending += it->second.sync->Feed(m.data);
                    if (!Send(kOkay, m.arg1, m.arg0)) return false;
                    return Pump(m.arg1);
                }
                if (it->second.input != Stream::Input::kNone) {
                    TakeInput(it->second, m.data);
                    if (!Send(kOkay, m.arg1, m.arg0)) return false;
                    return Pump(m.arg1);
                }
                // Writes to streams that take no input are acknowledged and discarded.
                return Send(kOkay, m.arg1, m.arg0);
            }
            case kClse:
                // The stream is erased with no CLSE sent back.
                streams_.erase(m.arg1);
                return true;
            default:
                return true;
        }
    }

    // A CNXN at any time resets the session: streams are dropped and the phone goes offline.
    // Version is the lower of both; payload size the lower of both but never below 4096, so host
    // 262144 with own 1 MiB gives 262144, and host 1024 gives 4096.
    bool HandleConnect(const Message& m) {
        gotConnect_ = true;
        online_ = false;
        streams_.clear();
        version_ = std::min(m.arg0, ownVersion_);
        maxData_ = std::max<uint32_t>(4096, std::min(m.arg1, ownMax_));
        // kNoAuth skips the token and answers the CNXN at once.
        if (setup_.mode == Mode::kNoAuth) return GoOnline();
        return SendToken();
    }

    bool HandleAuth(const Message& m) {
        // A refused signature gets a new token, so the host can try another key or offer its
        // public key.
        if (m.arg0 == kAuthSignature) {
            if (setup_.keys->Accepts(token_, m.data)) {
                LogLine("adb: signature accepted");
                return GoOnline();
            }
            LogLine("adb: signature refused");
            return SendToken();
        }
        if (m.arg0 == kAuthPublicKey) {
            std::string why;
            auto key = ParsePublicKey(m.data, &why);
            // An unparsable key is logged and gets no answer; the connection stays offline.
            if (!key) {
                LogLine("adb: bad public key: " + why);
                return true;
            }
            if (setup_.keys->Contains(key->blob)) {
                // A key this phone already allows, offered without a good signature.
                LogLine("adb: known public key offered");
            }
            // The phone shows its allow dialog for the offered key (A5, A8).
            if (!setup_.promptFile.empty()) {
                // Takes the log's mutex so prompt lines from concurrent connections are appended
                // whole.
                std::lock_guard<std::mutex> lock(logMutex);
                if (FILE* f = std::fopen(setup_.promptFile.c_str(), "a")) {
                    std::fputs("prompt\n", f);
                    std::fclose(f);
                }
            }
            // Unauthorized mode shows the dialog but never allows the key; the host gets no reply
            // and stays offline.
            if (setup_.mode == Mode::kUnauthorized) {
                LogLine("adb: new public key not allowed");
                return true;
            }
            // acceptDelayMs stands for the user's time at the dialog; a stop during it ends the
            // connection.
            SleepUnlessStopped(setup_.acceptDelayMs, stop_);
            if (stop_.load()) return false;
            if (setup_.allowOnce) {
                // A5: allowed without "always allow": this connection only.
                LogLine("adb: new public key allowed once");
                return GoOnline();
            }
            // Stored in the shared key set, unlike the allow-once case above, which goes online
            // without storing it.
            setup_.keys->Add(std::move(key));
            LogLine("adb: new public key allowed");
            return GoOnline();
        }
        return true;
    }

    // Service names: shell,v2,...:CMD  shell:CMD  exec:CMD  reboot:[TARGET]
    bool HandleOpen(const Message& m) {
        // Trailing NUL bytes are stripped before the service name is parsed.
        std::string service = m.data;
        while (!service.empty() && service.back() == '\0') service.pop_back();
        uint32_t hostId = m.arg0;
        // A host id of 0 cannot be addressed in replies, so the OPEN is ignored.
        if (hostId == 0) return true;
        LogLine("adb: open " + service);
        // An OPEN with a nonzero arg1 is refused with CLSE.
        if (m.arg1 != 0) return Send(kClse, 0, hostId);  // no delayed_ack here

        // "shell,v2,raw:ls" gives kind "shell,v2,raw", command "ls" and options
        // {"shell","v2","raw"}; a name without a colon is refused below.
        size_t colon = service.find(':');
        std::string kind = service.substr(0, colon);
        std::string command = colon == std::string::npos ? "" : service.substr(colon + 1);
        std::vector<std::string> options;
        {
            size_t start = 0;
            // The `<=` makes an empty kind, or one ending in a comma, yield an empty option, so
            // options[0] always exists.
            while (start <= kind.size()) {
                size_t comma = kind.find(',', start);
                if (comma == std::string::npos) comma = kind.size();
                options.push_back(kind.substr(start, comma - start));
                start = comma + 1;
            }
        }
        Stream s;
        s.hostId = hostId;
        if (colon == std::string::npos) {
            return Send(kClse, 0, hostId);
        } else if (options[0] == "shell") {
            bool v2 = std::find(options.begin(), options.end(), "v2") != options.end();
            // The v2 shell protocol is refused before Android 7.
            if (v2 && setup_.android < 7) return Send(kClse, 0, hostId);
            auto has = [&](const char* o) {
                return std::find(options.begin(), options.end(), o) != options.end();
            };
            // An empty command or cat keeps the stream open for input; any other command runs now
            // and its whole output is queued.
            if (command.empty() || command == "cat") {
                s.v2 = v2;
                // adb-facts 3.5: "raw" is no terminal, "pty" one; without either an empty
                // command gets one. Before Android 7 every shell: command ran under one.
                s.pty = v2 ? has("pty") || (!has("raw") && command.empty())
                           : command.empty() || setup_.android < 7;
                // A line shell with a terminal shows its prompt before any input.
                s.input = command.empty() ? Stream::Input::kLines : Stream::Input::kEcho;
                if (s.input == Stream::Input::kLines && s.pty) Emit(s, 1, Prompt());
            } else {
                s.pending = RunCommand(command, v2 ? Framing::kShellV2 : Framing::kMerged);
            }
        } else if (options[0] == "sync" && options.size() == 1) {
            // The sync stream stays open until the session reports it has finished.
            s.sync = std::make_unique<SyncSession>(setup_.filesDir, setup_.android >= 7);
        } else if (options[0] == "exec" && options.size() == 1 &&
                   ParseStreamedInstall(command, &s.install)) {
            // A zero-size install runs at once with no bytes; otherwise the stream waits for the
            // APK in WRTEs.
            s.installing = s.install.size > 0;
            if (!s.installing) s.pending = InstallApk(s.install, "", setup_.shell.packages);
        } else if (options[0] == "exec" && options.size() == 1) {
            s.pending = RunCommand(command, Framing::kRaw);
        } else if (options[0] == "reboot" && options.size() == 1) {
            // The reboot is logged and, when eventFile is set, appended there; the connection ends
            // after the stream's CLSE.
            std::string event = command.empty() ? "reboot" : "reboot " + command;
            LogLine(event);
            if (!setup_.eventFile.empty()) {
                if (FILE* f = std::fopen(setup_.eventFile.c_str(), "a")) {
                    std::fprintf(f, "%s\n", event.c_str());
                    std::fclose(f);
                }
            }
            s.rebootAfter = true;
        } else {
            return Send(kClse, 0, hostId);
        }
        // Drop mode keeps half the output rounded up, so 5 bytes become 3, and the connection ends
        // after the first WRTE.
        if (setup_.mode == Mode::kDrop && !s.rebootAfter) {
            s.pending.resize((s.pending.size() + 1) / 2);
            s.dropAfterFirst = true;
        }
        // nextId_ only grows, so ids are not reused even after a CNXN resets the streams.
        uint32_t id = nextId_++;
        // The OKAY carrying the new id goes out before any WRTE, and the stream is stored before
        // Pump looks it up.
        if (!Send(kOkay, id, hostId)) return false;
        streams_[id] = std::move(s);
        return Pump(id);
    }

    // The host's OKAY frees the stream to send its next chunk.
    bool HandleOkay(const Message& m) {
        auto it = streams_.find(m.arg1);
        if (it == streams_.end() || it->second.hostId != m.arg0) return true;
        it->second.awaitingAck = false;
        return Pump(m.arg1);
    }

    // Sends the stream's next WRTE, or its CLSE once everything was taken.
    bool Pump(uint32_t id) {
        // Every caller passes an id already in streams_.
        Stream& s = streams_[id];
        if (s.awaitingAck) return true;
        // With nothing pending, streams waiting for more work stay open; others are erased before
        // the CLSE, so reboot and hostId are copied out first because s no longer exists after
        // erase.
        if (s.pending.empty()) {
            if (s.sync && !s.sync->Finished()) return true;    // waits for the next request
            if (s.input != Stream::Input::kNone) return true;  // waits for input
            if (s.installing) return true;                     // waits for the APK's bytes
            if (s.dropAfterFirst) return false;
            bool reboot = s.rebootAfter;
            uint32_t hostId = s.hostId;
            streams_.erase(id);
            if (!Send(kClse, id, hostId)) return false;
            if (reboot) {
                // The phone goes down for its reboot.
                SleepUnlessStopped(200, stop_);
                return false;
            }
            return true;
        }
        // Chunks are at most maxData_; sent walks through pending instead of erasing its front,
        // which is cleared only when fully sent. 10000 bytes with maxData_ 4096 go as 4096, 4096
        // and 1808, each after the previous OKAY.
        size_t n = std::min<size_t>(s.pending.size() - s.sent, maxData_);
        std::string chunk = s.pending.substr(s.sent, n);
        s.sent += n;
        if (s.sent == s.pending.size()) {
            s.pending.clear();
            s.sent = 0;
        }
        s.awaitingAck = true;
        bool drop = s.dropAfterFirst;
        if (!Send(kWrte, id, s.hostId, std::move(chunk))) return false;
        if (drop) {
            LogLine("adb: dropping the connection in the middle of the stream");
            return false;
        }
        return true;
    }

    // Device "d" gives the prompt "d:/ $ ".
    std::string Prompt() const { return setup_.shell.device + ":/ $ "; }

    // Output of a shell that reads input: a terminal turns LF into CR LF and shows stderr
    // with stdout.
    void Emit(Stream& s, char id, std::string_view text) {
        std::string data;
        for (char c : text) {
            if (c == '\n' && s.pty) data.push_back('\r');
            data.push_back(c);
        }
        if (data.empty()) return;
        s.pending += s.v2 ? ShellPacket(s.pty ? 1 : id, data) : data;
    }

    // The shell's exit: the status in an exit packet (adb-facts 3.5: id 3, one byte), then
    // the stream's end.
    void Finish(Stream& s, int status) {
        // Legacy shells get no exit packet; clearing input lets Pump send the CLSE once the output
        // before it is sent.
        if (s.v2) s.pending += ShellPacket(3, std::string(1, static_cast<char>(status & 0xff)));
        s.input = Stream::Input::kNone;
    }

    // What the host writes to a shell that reads input: v2 packets (peers 2.3: 0 stdin,
    // 4 close stdin, 5 window size), or the bytes themselves on the legacy shell.
    void TakeInput(Stream& s, const std::string& data) {
        // packet keeps a partial v2 packet across WRTEs and only whole ones are parsed, stopping
        // once the shell has finished: 00 03 00 00 00 'l' 's' '\n' types "ls\n", and bytes after
        // it stay buffered. Ids other than 0, 4 and 5 are consumed and ignored.
        if (!s.v2) return Typed(s, data);
        s.packet += data;
        while (s.packet.size() >= 5 && s.input != Stream::Input::kNone) {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(s.packet[1 + i])) << (8 * i);
            if (s.packet.size() - 5 < n) return;
            char id = s.packet[0];
            std::string payload = s.packet.substr(5, n);
            s.packet.erase(0, 5 + size_t(n));
            if (id == 0) {
                Typed(s, payload);
            } else if (id == 4) {
                LogLine("adb: stdin closed");
                // A shell reading a script runs its last unterminated line too.
                if (s.input == Stream::Input::kLines && !s.line.empty()) Typed(s, "\n");
                if (s.input != Stream::Input::kNone) Finish(s, s.lastStatus);
            } else if (id == 5) {
                // adb-facts 3.5: the ASCII form of struct winsize; Debian's adb sends
                // "ROWSxCOLS,XxY" (e2e_adb_console logs and compares it).
                LogLine("adb: window size " + payload);
            }
        }
    }

    // An echo shell copies input back as stdout; a line shell collects bytes until CR or LF and
    // then runs the line.
    void Typed(Stream& s, std::string_view bytes) {
        if (s.input == Stream::Input::kEcho) return Emit(s, 1, bytes);
        for (char c : bytes) {
            if (s.input == Stream::Input::kNone) return;
            if (s.pty && c == '\x03') {
                // A pty's line discipline turns the byte 0x03 into SIGINT for the shell, which
                // drops the line (Debian's adb sends the byte as stdin, peers 2.3 id 0).
                Emit(s, 1, "^C\n" + Prompt());
                s.line.clear();
                s.lastStatus = 130;
            } else if (s.pty && (c == '\x7f' || c == '\b')) {
                if (!s.line.empty()) {
                    s.line.pop_back();
                    Emit(s, 1, "\b \b");
                }
            } else if (c == '\r' || c == '\n') {
                // Without a terminal CR is dropped, so CR LF runs the line once; with one, the
                // newline is echoed before the output.
                if (!s.pty && c == '\r') continue;
                if (s.pty) Emit(s, 1, "\n");
                std::string line = std::move(s.line);
                s.line.clear();
                LogLine("adb: shell line " + line);
                ShellResult r = RunShell(line, setup_.shell);
                Emit(s, 1, r.out);
                Emit(s, 2, r.err);
                s.lastStatus = r.exitCode;
                // "exit" or "exit 3" after leading spaces ends the shell with the command's
                // status; "exits" does not match.
                size_t start = line.find_first_not_of(' ');
                if (start != std::string::npos && line.compare(start, 4, "exit") == 0 &&
                    (line.size() == start + 4 || line[start + 4] == ' ')) {
                    Finish(s, r.exitCode);
                } else if (s.pty) {
                    Emit(s, 1, Prompt());
                }
            } else {
                s.line.push_back(c);
                if (s.pty) Emit(s, 1, std::string_view(&c, 1));
            }
        }
    }

    enum class Framing { kShellV2, kMerged, kRaw };

    // v2 splits stdout then stderr into packets of at most maxData_ - 5 data bytes so each packet
    // with its 5-byte header fits one payload, then adds the exit packet; merged and raw framing
    // send stdout followed by stderr with no exit status.
    std::string RunCommand(const std::string& command, Framing framing) {
        ShellResult r = RunShell(command, setup_.shell);
        // Big output mode puts BigText of bigSize bytes ahead of the command's own output.
        if (setup_.mode == Mode::kBigOutput) r.out = BigText(setup_.shell.bigSize) + r.out;
        if (framing == Framing::kShellV2) {
            std::string out;
            const size_t piece = maxData_ - 5;
            for (size_t at = 0; at < r.out.size(); at += piece) {
                out += ShellPacket(1, std::string_view(r.out).substr(at, piece));
            }
            for (size_t at = 0; at < r.err.size(); at += piece) {
                out += ShellPacket(2, std::string_view(r.err).substr(at, piece));
            }
            out += ShellPacket(3, std::string(1, static_cast<char>(r.exitCode & 0xff)));
            return out;
        }
        std::string merged = r.out + r.err;
        if (framing == Framing::kMerged && setup_.android < 7) {
            // Old phones ran every shell command under a terminal: LF became CR LF.
            std::string crlf;
            // Reserves room for about one CR per 16 bytes; the string still grows as needed.
            crlf.reserve(merged.size() + merged.size() / 16);
            for (char c : merged) {
                if (c == '\n') crlf.push_back('\r');
                crlf.push_back(c);
            }
            return crlf;
        }
        return merged;
    }

    int fd_;
    const AdbSetup& setup_;
    const std::atomic<bool>& stop_;
    uint32_t ownVersion_ = kVersionSkipSum;
    uint32_t ownMax_ = kMaxData11;
    // Negotiated in HandleConnect; before the host's CNXN it makes Send include payload sums.
    uint32_t version_ = kVersionChecked;
    uint32_t maxData_ = kMaxData11;
    bool gotConnect_ = false;
    bool online_ = false;
    std::string token_;
    // Keyed by the phone's stream id; a CNXN clears it.
    std::map<uint32_t, Stream> streams_;
    uint32_t nextId_ = 1;
};

}  // namespace

// Owns fd from here on: however Serve ends, the socket is shut down and closed.
void ServeAdbConnection(int fd, const AdbSetup& setup, const std::atomic<bool>& stop) {
    LogLine("adb: host connected");
    Connection(fd, setup, stop).Serve();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    LogLine("adb: host gone");
}

// Opens path for appending; LogLine writes there from then on.
void SetLogFile(const std::string& path) {
    std::lock_guard lock(logMutex);
    logFile = std::fopen(path.c_str(), "a");
}

// Flushes after each line so the log can be read while the phone is still running.
void LogLine(const std::string& line) {
    std::lock_guard lock(logMutex);
    if (!logFile) return;
    std::fprintf(logFile, "%s\n", line.c_str());
    std::fflush(logFile);
}

}  // namespace phone
