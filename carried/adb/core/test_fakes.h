/*
 * Each fake implements one interface from the included headers. Its input is set up in advance
 * through public fields or script calls, and what the code under test sends is recorded in public
 * fields for the test to check. The fakes for the phone's side replay canned bytes, transfers or
 * scripted messages. Those for the computer's side keep files, standard input and output, a
 * console and a server link in memory. Most reads that run out of input return a timeout, a close
 * or false at once; FakeShellStream is the exception and waits up to the given timeout for a write
 * from another thread.
 */
#pragma once
// Test stand-ins for the channel seams: a byte stream fed from canned pieces, USB pipes fed
// from canned transfers, and a packet channel that plays a scripted phone.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "carried/adb/core/channel.h"
#include "carried/adb/core/command_line.h"
#include "carried/adb/core/file_commands.h"
#include "carried/adb/core/route.h"
#include "carried/adb/core/sync_protocol.h"

namespace adb::testing {

// Hands out its input in the pieces given (one piece per read at most), then reports `end`.
class FakeByteStream : public ByteStream {
  public:
    // Each piece is the most one ReadSome returns, so a test controls how replies are split across
    // reads.
    std::deque<std::string> pieces;
    IoStatus end = IoStatus::kClosed;
    std::string written;
    bool failWrites = false;

    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int,
                      std::string* error) override {
        while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
        // Empty pieces were skipped just above, so a read never succeeds with zero bytes. Once all
        // pieces are used, `end` is returned, with the error "broken" only for kFailed.
        if (pieces.empty()) {
            if (end == IoStatus::kFailed) *error = "broken";
            return end;
        }
        std::string& front = pieces.front();
        // A piece larger than the caller's buffer is split; the rest stays at the front for the
        // next read.
        std::size_t n = std::min(capacity, front.size());
        std::copy(front.begin(), front.begin() + std::ptrdiff_t(n), buffer);
        front.erase(0, n);
        *got = n;
        return IoStatus::kOk;
    }

    // Every write is taken whole into `written` unless failWrites is set. The timeout argument is
    // ignored.
    IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int,
                       std::string* error) override {
        if (failWrites) {
            *error = "write failed";
            return IoStatus::kFailed;
        }
        written.append(reinterpret_cast<const char*>(data), size);
        *sent = size;
        return IoStatus::kOk;
    }
};

class FakeUsbPipes : public UsbPipes {
  public:
    std::size_t packetSize = 512;
    std::deque<base::ByteBuffer> transfersIn;
    std::vector<base::ByteBuffer> transfersOut;
    std::vector<std::size_t> readCapacities;
    bool nullBufferWritten = false;

    // Records each outgoing transfer as it was sent and notes any null data pointer. It always
    // succeeds.
    bool WriteTransfer(const std::uint8_t* data, std::size_t size, int, std::string*) override {
        if (data == nullptr) nullBufferWritten = true;
        transfersOut.emplace_back(data, data + size);
        return true;
    }
    // Each requested capacity is recorded, so a test can check the read sizes the code asks for.
    IoStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int,
                          std::string* error) override {
        readCapacities.push_back(capacity);
        // With no queued transfers the read times out rather than blocking.
        if (transfersIn.empty()) return IoStatus::kTimeout;
        base::ByteBuffer t = std::move(transfersIn.front());
        transfersIn.pop_front();
        // The transfer is already popped here, so one that is too large for the buffer is lost
        // along with the failed read.
        if (t.size() > capacity) {
            *error = "overflow";
            return IoStatus::kFailed;
        }
        std::copy(t.begin(), t.end(), buffer);
        *got = t.size();
        return IoStatus::kOk;
    }
    std::size_t WriteMaxPacketSize() const override { return packetSize; }
    std::size_t ReadMaxPacketSize() const override { return packetSize; }

    // Queues a message as a phone sends it: header, then payload, as separate transfers.
    void QueueMessage(const Message& m) {
        base::ByteBuffer bytes = EncodeMessage(m);
        transfersIn.emplace_back(bytes.begin(), bytes.begin() + kHeaderSize);
        // A message with an empty payload gives only the header transfer.
        if (!m.payload.empty()) transfersIn.emplace_back(bytes.begin() + kHeaderSize, bytes.end());
    }
};

// The check field is filled from the payload, so scripted messages match what the code under test
// computes.
inline Message Msg(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                   std::string payload = "") {
    Message m;
    m.command = command;
    m.arg0 = arg0;
    m.arg1 = arg1;
    m.payload = base::BytesOf(payload);
    m.check = PayloadSum(m.payload);
    return m;
}

// A phone as a script: each step either expects what we send or says what the phone sends
// (or that it stays silent until the read times out, or drops the line).
class FakeChannel : public PacketChannel {
  public:
    // kExpect steps match what we write. kReply, kSilence and kDrop steps are what the next
    // ReadMessage returns.
    struct Step {
        enum Kind { kExpect, kReply, kSilence, kDrop } kind;
        Message message;
    };
    std::deque<Step> script;
    std::vector<Message> sent;
    std::vector<int> readTimeouts;
    std::string mismatch;

    void Expect(const Message& m) { script.push_back({Step::kExpect, m}); }
    void Reply(const Message& m) { script.push_back({Step::kReply, m}); }
    void Silence() { script.push_back({Step::kSilence, {}}); }
    void Drop() { script.push_back({Step::kDrop, {}}); }

    // Every write succeeds and is kept in `sent`. A wrong message is recorded in `mismatch`
    // instead of failing the write, and only the first mismatch is kept.
    bool WriteMessage(const Message& m, std::string*) override {
        sent.push_back(m);
        // A write when the script expects no write leaves the script untouched, so the steps that
        // follow stay in place.
        if (script.empty() || script.front().kind != Step::kExpect) {
            if (mismatch.empty()) mismatch = "unexpected " + CommandName(m.command);
            return true;
        }
        const Message& want = script.front().message;
        // An expectation with an empty payload matches any payload; only command and arguments are
        // compared then.
        if (want.command != m.command || want.arg0 != m.arg0 || want.arg1 != m.arg1 ||
            (!want.payload.empty() && want.payload != m.payload)) {
            if (mismatch.empty()) {
                mismatch = "sent " + CommandName(m.command) + "(" + std::to_string(m.arg0) + "," +
                           std::to_string(m.arg1) + ") but expected " + CommandName(want.command) +
                           "(" + std::to_string(want.arg0) + "," + std::to_string(want.arg1) + ")";
            }
        }
        // The step is used up even on a mismatch, so the script keeps going.
        script.pop_front();
        return true;
    }

    // Each read's timeout is recorded. An empty script behaves like a silent phone.
    IoStatus ReadMessage(Message* m, std::uint32_t, int timeoutMs, std::string* error) override {
        readTimeouts.push_back(timeoutMs);
        if (script.empty()) return IoStatus::kTimeout;
        Step step = script.front();
        // Reading while the script waits for our message is a mismatch. That step is not used up,
        // so a later write can still match it.
        if (step.kind == Step::kExpect) {
            if (mismatch.empty()) mismatch = "read while the script expects a message from us";
            return IoStatus::kTimeout;
        }
        script.pop_front();
        // kSilence is used up and times out once. kDrop reports a closed line.
        if (step.kind == Step::kSilence) return IoStatus::kTimeout;
        if (step.kind == Step::kDrop) {
            *error = "connection reset";
            return IoStatus::kClosed;
        }
        *m = step.message;
        return IoStatus::kOk;
    }
};

// The computer's files in memory: a path is a file when `files` has it, a folder when `dirs`
// has it. A reader can be made to hand out more bytes than Stat said (a file that grows).
class FakeLocalFiles : public LocalFiles {
  public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::int64_t> mtimes;
    std::vector<std::string> dirs;
    std::string grows;  // appended to every file as it is read

    char Separator() const override { return '/'; }
    // This always succeeds. A path in neither `files` nor `dirs` is left as a default LocalStat,
    // and `files` is checked before `dirs`.
    bool Stat(const std::string& path, LocalStat* st, std::string*) override {
        *st = LocalStat();
        if (auto it = files.find(path); it != files.end()) {
            st->exists = true;
            st->size = it->second.size();
            // operator[] gives 0 for a file that has no entry in `mtimes`.
            st->mtime = mtimes[path];
        } else if (std::find(dirs.begin(), dirs.end(), path) != dirs.end()) {
            st->exists = st->isDir = true;
        }
        return true;
    }
    // Only files are listed, and only direct children, in the map's sorted order. For dir "d",
    // "d/a" gives "a" while "d/s/b" is skipped.
    bool List(const std::string& dir, std::vector<std::string>* names, std::string*) override {
        names->clear();
        for (const auto& [path, bytes] : files) {
            // The path must start with dir + "/" and hold no further '/' after that prefix.
            if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == path.npos) {
                names->push_back(path.substr(dir.size() + 1));
            }
        }
        return true;
    }
    class Reader : public sync::PushSource {
      public:
        explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
        // Hands out the bytes fixed at open in order, up to `size` per call, with *got 0 once all
        // are read.
        bool Read(char* buffer, std::size_t size, std::size_t* got, std::string*) override {
            *got = std::min(size, bytes_.size() - at_);
            std::copy_n(bytes_.data() + at_, *got, buffer);
            at_ += *got;
            return true;
        }

      private:
        std::string bytes_;
        std::size_t at_ = 0;
    };
    std::unique_ptr<sync::PushSource> OpenRead(const std::string& path, std::string*) override {
        // The reader takes a snapshot of the file plus `grows`, so writes made after opening do
        // not change it. operator[] makes an empty entry for an unknown path.
        return std::make_unique<Reader>(files[path] + grows);
    }
    class Writer : public LocalOutput {
      public:
        explicit Writer(std::string* bytes) : bytes_(bytes) {}
        bool Write(std::string_view bytes, std::string*) override {
            // Appends straight into the map entry; pointers to std::map values stay valid as other
            // entries are added.
            bytes_->append(bytes);
            return true;
        }
        bool Close(std::string*) override { return true; }

      private:
        std::string* bytes_;
    };
    std::unique_ptr<LocalOutput> Create(const std::string& path, std::string*) override {
        // Creating a path that exists discards its old contents.
        files[path].clear();
        return std::make_unique<Writer>(&files[path]);
    }
    // Moves the contents and any mtime to the new path, replacing whatever `to` held.
    bool Rename(const std::string& from, const std::string& to, std::string*) override {
        files[to] = files[from];
        files.erase(from);
        if (auto it = mtimes.find(from); it != mtimes.end()) {
            mtimes[to] = it->second;
            mtimes.erase(it);
        }
        return true;
    }
    // Only the contents go; any entry in `mtimes` stays.
    void Remove(const std::string& path) override { files.erase(path); }
    bool MakeDir(const std::string& path, std::string*) override {
        // No check is made for a folder that already exists, so the same path can appear twice in
        // `dirs`.
        dirs.push_back(path);
        return true;
    }
    bool SetMtime(const std::string& path, std::int64_t mtime, std::string*) override {
        mtimes[path] = mtime;
        return true;
    }
};

// A shell stream whose phone answers only once the host has written `waitFor` (say, the
// close-stdin packet): then `reply` and the end. Written from one thread, read from another.
class FakeShellStream : public ByteStream {
  public:
    FakeShellStream(std::string waitFor, std::string reply)
        : waitFor_(std::move(waitFor)), reply_(std::move(reply)) {}

    // The wait ends as soon as `waitFor_` appears among the written bytes, which each WriteSome
    // signals. If it never appears, the read times out. An empty `waitFor_` is found at once.
    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                      std::string*) override {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return written_.find(waitFor_) != std::string::npos;
        });
        if (!ready) return IoStatus::kTimeout;
        // Once the reply has been handed out in full, every read reports the end.
        if (reply_.empty()) return IoStatus::kClosed;
        std::size_t n = std::min(capacity, reply_.size());
        std::copy(reply_.begin(), reply_.begin() + std::ptrdiff_t(n), buffer);
        reply_.erase(0, n);
        *got = n;
        return IoStatus::kOk;
    }

    // Appends under the lock and wakes any reader waiting on `changed_`.
    IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int,
                       std::string*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.append(reinterpret_cast<const char*>(data), size);
        *sent = size;
        changed_.notify_all();
        return IoStatus::kOk;
    }

    // Returns a copy taken under the lock, so the test can read it while another thread writes.
    std::string Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string written_;
    std::string waitFor_;
    std::string reply_;
};

// A console typed into: each read gives the next step's keys (and a new size when it has
// one), then the end of input.
class FakeTerminal : public Terminal {
  public:
    // Each Read takes one step.
    struct Step {
        std::string keys;
        WindowSize newSize;  // rows 0: unchanged
    };
    std::deque<Step> steps;
    WindowSize size{24, 80, 0, 0};

    WindowSize Size() override { return size; }
    // Keys are added to what the caller already holds. *resized is only ever set, never cleared,
    // so the caller must reset it.
    IoStatus Read(std::string* typed, bool* resized, int) override {
        if (steps.empty()) return IoStatus::kClosed;
        Step step = steps.front();
        steps.pop_front();
        *typed += step.keys;
        if (step.newSize.rows != 0) {
            size = step.newSize;
            *resized = true;
        }
        return IoStatus::kOk;
    }
};

// The machine of a console user: standard input is a console (a terminal to hand out) or the
// bytes of `stdinBytes`; output is kept.
class FakeConsolePlatform : public Platform {
  public:
    std::unique_ptr<Terminal> terminal;  // handed out once; a console when set
    std::string stdinBytes;
    std::string term;  // TERM
    std::string out, err;

    // Only TERM has a value; every other variable reads as empty.
    std::string Environment(const char* name) override {
        return std::string(name) == "TERM" ? term : "";
    }
    // TCP connections are always refused, and no USB phones are ever found.
    std::unique_ptr<ByteStream> ConnectTcp(const std::string&, std::uint16_t, int,
                                           std::string* error) override {
        *error = "refused";
        return nullptr;
    }
    std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones() override { return {}; }
    // The callback is ignored; the keys offered are always the empty NoKeys.
    Authenticator& Keys(std::function<void(std::string_view)>) override { return keys_; }
    void WriteOut(std::string_view t) override { out += t; }
    void WriteErr(std::string_view t) override { err += t; }
    std::string ProgramPath() override { return "adb.exe"; }
    bool StdinIsConsole() override { return console_; }
    IoStatus ReadStdin(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) override {
        // Standard input in small pieces, as a pipe gives it.
        std::size_t n = std::min<std::size_t>({capacity, stdinBytes.size(), 3});
        *got = n;
        // An empty standard input reports the end with *got 0.
        if (n == 0) return IoStatus::kClosed;
        std::copy(stdinBytes.begin(), stdinBytes.begin() + std::ptrdiff_t(n), buffer);
        stdinBytes.erase(0, n);
        return IoStatus::kOk;
    }
    // The first call moves the terminal out; every later call gets a null pointer.
    std::unique_ptr<Terminal> OpenTerminal() override { return std::move(terminal); }
    void SetConsole(bool console) { console_ = console; }

  private:
    // No keys, so signing always fails and the public key text is empty.
    class NoKeys : public Authenticator {
      public:
        std::size_t KeyCount() override { return 0; }
        bool SignToken(std::size_t, const base::ByteBuffer&, base::ByteBuffer*,
                       std::string*) override {
            return false;
        }
        std::string PublicKeyText() override { return ""; }
    };
    NoKeys keys_;
    bool console_ = false;
};

// A phone through a server: the features it lists, and the services opened on it.
class FakeStreamingLink : public PhoneLink {
  public:
    std::vector<std::string> features{"shell_v2", "cmd"};
    std::vector<std::string> services;
    // Cleared by each OpenService that uses it; with none set, the next service fails to open.
    std::shared_ptr<ByteStream> next;  // what the next OpenService gives; the test keeps it

    std::string State() override { return "device"; }
    std::string Serial() override { return "SIM1"; }
    int Shell(const std::string&) override { return 99; }
    int Reboot(const std::string&) override { return 0; }
    std::vector<std::string> Features() override { return features; }
    // Every requested service name is recorded, even when no stream is handed out.
    std::unique_ptr<ByteStream> OpenService(const std::string& service) override {
        services.push_back(service);
        if (!next) return nullptr;
        // The link hands out a wrapper that shares ownership, so the test's own pointer to the
        // stream stays usable after the code under test destroys what it was given.
        return std::make_unique<Shared>(std::exchange(next, nullptr));
    }

  private:
    // Forwards every read and write to the shared inner stream unchanged.
    class Shared : public ByteStream {
      public:
        explicit Shared(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
        IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                          int timeoutMs, std::string* error) override {
            return inner_->ReadSome(buffer, capacity, got, timeoutMs, error);
        }
        IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent,
                           int timeoutMs, std::string* error) override {
            return inner_->WriteSome(data, size, sent, timeoutMs, error);
        }

      private:
        std::shared_ptr<ByteStream> inner_;
    };
};

// A phone that answers with the given bytes, then closes.
class FakeSyncStream final : public sync::SyncStream {
  public:
    explicit FakeSyncStream(std::string replies) : replies_(std::move(replies)) {}
    bool Write(std::string_view bytes, std::string*) override {
        written.append(bytes);
        return true;
    }
    // Once every reply byte has been read, each Read fails with "closed", like a phone that hung
    // up.
    bool Read(std::string* buffer, std::string* error) override {
        if (replies_.empty()) {
            *error = "closed";
            return false;
        }
        // Takes at most three bytes per read, fewer at the end, so replies arrive split at
        // arbitrary points.
        buffer->append(replies_, 0, 3);  // a few bytes at a time
        replies_.erase(0, 3);
        return true;
    }
    std::string written;

  private:
    std::string replies_;
};

}  // namespace adb::testing
