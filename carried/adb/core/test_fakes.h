#pragma once
// Test stand-ins for the channel seams: a byte stream fed from canned pieces, USB pipes fed
// from canned transfers, and a packet channel that plays a scripted phone.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carried/adb/core/channel.h"
#include "carried/adb/core/file_commands.h"

namespace adb::testing {

// Hands out its input in the pieces given (one piece per read at most), then reports `end`.
class FakeByteStream : public ByteStream {
  public:
    std::deque<std::string> pieces;
    ReadStatus end = ReadStatus::kClosed;
    std::string written;
    bool failWrites = false;

    ReadStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int,
                        std::string* error) override {
        while (!pieces.empty() && pieces.front().empty()) pieces.pop_front();
        if (pieces.empty()) {
            if (end == ReadStatus::kFailed) *error = "broken";
            return end;
        }
        std::string& front = pieces.front();
        std::size_t n = std::min(capacity, front.size());
        std::copy(front.begin(), front.begin() + std::ptrdiff_t(n), buffer);
        front.erase(0, n);
        *got = n;
        return ReadStatus::kOk;
    }

    bool WriteAll(const std::uint8_t* data, std::size_t size, std::string* error) override {
        if (failWrites) {
            *error = "write failed";
            return false;
        }
        written.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
};

class FakeUsbPipes : public UsbPipes {
  public:
    std::size_t packetSize = 512;
    std::deque<base::ByteBuffer> transfersIn;
    std::vector<base::ByteBuffer> transfersOut;
    std::vector<std::size_t> readCapacities;
    bool nullBufferWritten = false;

    bool WriteTransfer(const std::uint8_t* data, std::size_t size, int, std::string*) override {
        if (data == nullptr) nullBufferWritten = true;
        transfersOut.emplace_back(data, data + size);
        return true;
    }
    ReadStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int,
                            std::string* error) override {
        readCapacities.push_back(capacity);
        if (transfersIn.empty()) return ReadStatus::kTimeout;
        base::ByteBuffer t = std::move(transfersIn.front());
        transfersIn.pop_front();
        if (t.size() > capacity) {
            *error = "overflow";
            return ReadStatus::kFailed;
        }
        std::copy(t.begin(), t.end(), buffer);
        *got = t.size();
        return ReadStatus::kOk;
    }
    std::size_t WriteMaxPacketSize() const override { return packetSize; }
    std::size_t ReadMaxPacketSize() const override { return packetSize; }

    // Queues a message as a phone sends it: header, then payload, as separate transfers.
    void QueueMessage(const Message& m) {
        base::ByteBuffer bytes = EncodeMessage(m);
        transfersIn.emplace_back(bytes.begin(), bytes.begin() + kHeaderSize);
        if (!m.payload.empty()) transfersIn.emplace_back(bytes.begin() + kHeaderSize, bytes.end());
    }
};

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
class ScriptedChannel : public PacketChannel {
  public:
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

    bool WriteMessage(const Message& m, std::string*) override {
        sent.push_back(m);
        if (script.empty() || script.front().kind != Step::kExpect) {
            if (mismatch.empty()) mismatch = "unexpected " + CommandName(m.command);
            return true;
        }
        const Message& want = script.front().message;
        if (want.command != m.command || want.arg0 != m.arg0 || want.arg1 != m.arg1 ||
            (!want.payload.empty() && want.payload != m.payload)) {
            if (mismatch.empty()) {
                mismatch = "sent " + CommandName(m.command) + "(" + std::to_string(m.arg0) + "," +
                           std::to_string(m.arg1) + ") but expected " + CommandName(want.command) +
                           "(" + std::to_string(want.arg0) + "," + std::to_string(want.arg1) + ")";
            }
        }
        script.pop_front();
        return true;
    }

    ReadStatus ReadMessage(Message* m, std::uint32_t, int timeoutMs, std::string* error) override {
        readTimeouts.push_back(timeoutMs);
        if (script.empty()) return ReadStatus::kTimeout;
        Step step = script.front();
        if (step.kind == Step::kExpect) {
            if (mismatch.empty()) mismatch = "read while the script expects a message from us";
            return ReadStatus::kTimeout;
        }
        script.pop_front();
        if (step.kind == Step::kSilence) return ReadStatus::kTimeout;
        if (step.kind == Step::kDrop) {
            *error = "connection reset";
            return ReadStatus::kClosed;
        }
        *m = step.message;
        return ReadStatus::kOk;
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
    bool Stat(const std::string& path, LocalStat* st, std::string*) override {
        *st = LocalStat();
        if (auto it = files.find(path); it != files.end()) {
            st->exists = true;
            st->size = it->second.size();
            st->mtime = mtimes[path];
        } else if (std::find(dirs.begin(), dirs.end(), path) != dirs.end()) {
            st->exists = st->isDir = true;
        }
        return true;
    }
    bool List(const std::string& dir, std::vector<std::string>* names, std::string*) override {
        names->clear();
        for (const auto& [path, bytes] : files) {
            if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == path.npos) {
                names->push_back(path.substr(dir.size() + 1));
            }
        }
        return true;
    }
    class Reader : public sync::PushSource {
      public:
        explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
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
        return std::make_unique<Reader>(files[path] + grows);
    }
    class Writer : public LocalOutput {
      public:
        explicit Writer(std::string* bytes) : bytes_(bytes) {}
        bool Write(std::string_view bytes, std::string*) override {
            bytes_->append(bytes);
            return true;
        }
        bool Close(std::string*) override { return true; }

      private:
        std::string* bytes_;
    };
    std::unique_ptr<LocalOutput> Create(const std::string& path, std::string*) override {
        files[path].clear();
        return std::make_unique<Writer>(&files[path]);
    }
    bool Rename(const std::string& from, const std::string& to, std::string*) override {
        files[to] = files[from];
        files.erase(from);
        if (auto it = mtimes.find(from); it != mtimes.end()) {
            mtimes[to] = it->second;
            mtimes.erase(it);
        }
        return true;
    }
    void Remove(const std::string& path) override { files.erase(path); }
    bool MakeDir(const std::string& path, std::string*) override {
        dirs.push_back(path);
        return true;
    }
    bool SetMtime(const std::string& path, std::int64_t mtime, std::string*) override {
        mtimes[path] = mtime;
        return true;
    }
};

}  // namespace adb::testing
