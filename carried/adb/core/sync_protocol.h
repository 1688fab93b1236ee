#pragma once
// The file sync protocol that runs inside a "sync:" stream (adb push, pull, ls). Every request is
// a 4-byte id, a 32-bit little-endian length and that many bytes (a path, or data); QUIT ends
// the session. Replies depend on the request:
//   STAT path  -> STAT mode size mtime                       (3 x u32)
//   STA2/LST2  -> STA2/LST2 error dev ino mode nlink uid gid size atime mtime ctime
//                 (u32 u64 u64 u32 u32 u32 u32 u64 i64 i64 i64; phones with "stat_v2")
//   LIST path  -> DENT mode size mtime namelen name ..., then DONE and 16 zero bytes
//   LIS2 path  -> DNT2 (the STA2 fields) namelen name ..., then DONE and the same zero fields
//                 (phones with "ls_v2")
//   SEND "path,mode" then DATA len bytes ... and DONE mtime -> OKAY 0, or FAIL len message
//   RECV path  -> DATA len bytes ..., then DONE 0; or FAIL len message
// Client runs push, pull, stat and ls requests over any SyncStream. The parser under it reads
// replies out of a byte buffer that the stream fills in pieces; it never trusts a length: DATA
// carries at most 64 KiB, a name or a FAIL message at most 4 KiB, and anything larger or unknown is
// a protocol error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace adb::sync {

inline constexpr std::size_t kMaxData = 64 * 1024;    // one DATA packet
inline constexpr std::size_t kMaxPath = 1024;         // a request's path
inline constexpr std::size_t kMaxName = 4096;         // a DENT name
inline constexpr std::size_t kMaxFailMessage = 4096;  // a FAIL message

// Requests.
std::string EncodeRequest(std::string_view id, std::string_view payload);  // STAT, LIST, RECV...
std::string EncodeSend(std::string_view path, std::uint32_t mode);         // SEND "path,mode"
std::string EncodeData(std::string_view bytes);  // DATA (at most kMaxData)
std::string EncodeDone(std::uint32_t mtime);     // DONE mtime
std::string EncodeQuit();

// False with a message when the path cannot go into a request: empty, over kMaxPath bytes, or
// holding a NUL byte. (A comma is fine, even in SEND: the phone takes the mode after the last.)
bool CheckPath(std::string_view path, std::string* error);

// What the parser is waiting for: the reply to which request.
enum class Expect { kStat, kStat2, kList, kList2, kRecv, kSendStatus };

struct Stat {
    std::uint32_t error = 0;  // v2 only: errno on the phone, 0 when the path exists
    std::uint64_t dev = 0, ino = 0;
    std::uint32_t mode = 0, nlink = 0, uid = 0, gid = 0;
    std::uint64_t size = 0;
    std::int64_t atime = 0, mtime = 0, ctime = 0;
};

struct Reply {
    enum class Kind {
        kStat,   // STAT / STA2 / LST2: stat
        kEntry,  // DENT / DNT2: stat and name
        kData,   // DATA: data
        kDone,   // DONE (end of a listing or a file)
        kOkay,   // OKAY after SEND
        kFail,   // FAIL: message
    };
    Kind kind = Kind::kOkay;
    Stat stat;
    std::string name;
    std::string_view data;  // points into the buffer given to Parse
    std::string message;
};

enum class ParseResult { kReply, kNeedMore, kError };

// Parses one reply from the front of `buffer`. kReply: *reply holds it and *consumed its size;
// kNeedMore: the buffer holds only part of a reply; kError: *error says why (an unknown id, a
// length over its bound, a reply that cannot come now).
ParseResult Parse(std::string_view buffer, Expect expect, Reply* reply, std::size_t* consumed,
                  std::string* error);

// What adb prints around a transfer, as Debian's adb prints it. On a console the progress
// line is written as "\r" + line + "\x1b[K" and replaced in place; the summary ends it.
//   ProgressLine: "[ 42%] /sdcard/big.bin" (100% for an empty file)
//   Summary: "big.bin: 1 file pushed, 0 skipped. 119.1 MB/s (30000000 bytes in 0.240s)"
//            (MB are 2^20 bytes; a transfer under 1 ms counts as 1 ms)
std::string ProgressLine(std::string_view name, std::uint64_t done, std::uint64_t total);
std::string Summary(std::string_view what, bool pushed, std::uint64_t files, std::uint64_t skipped,
                    std::uint64_t bytes, double seconds);

// "FAIL" text as adb prints it: the phone's message, with control bytes shown as \xNN.
std::string PrintableMessage(std::string_view message);

// The sync: stream as the client sees it.
class SyncStream {
  public:
    virtual ~SyncStream() = default;
    virtual bool Write(std::string_view bytes, std::string* error) = 0;
    // Appends at least one byte to *buffer; false when the stream ended or failed.
    virtual bool Read(std::string* buffer, std::string* error) = 0;
};

// A local file being pushed: its bytes in order.
class PushSource {
  public:
    virtual ~PushSource() = default;
    // Reads up to `size` bytes; *got 0 at the end. False with *error when reading fails.
    virtual bool Read(char* buffer, std::size_t size, std::size_t* got, std::string* error) = 0;
};

// Where a pulled file goes (a temporary file that the caller renames once Receive succeeded).
class PullSink {
  public:
    virtual ~PullSink() = default;
    virtual bool Write(std::string_view bytes, std::string* error) = 0;
};

struct Entry {
    std::string name;
    Stat stat;
};

// Whether a Client's failure message is the phone's FAIL reply ("remote ..."), after which the
// stream is still in step.
bool IsPhoneRefusal(const std::string& error);

// Requests over one sync: stream, one at a time. Every failure ends with false and a message:
// the phone's FAIL text as "remote MESSAGE", or what went wrong on the wire. After a failure
// other than a FAIL reply the stream is out of step and must be closed.
class Client {
  public:
    using Progress = std::function<void(std::uint64_t done)>;

    Client(SyncStream& stream, bool statV2, bool lsV2)
        : stream_(stream), statV2_(statV2), lsV2_(lsV2) {}

    // stat() of a remote path (STA2 with stat_v2, else STAT); *exists false when nothing is
    // there (STAT answers all zeros then).
    bool StatPath(std::string_view path, Stat* st, bool* exists, std::string* error);
    bool List(std::string_view path, std::vector<Entry>* entries, std::string* error);
    // Sends exactly `size` bytes from `source`: a file that turns out shorter or longer is an
    // error, and DONE is then never sent, so the phone does not keep a truncated file.
    bool Send(std::string_view path, std::uint32_t mode, std::uint32_t mtime, std::uint64_t size,
              PushSource& source, const Progress& progress, std::string* error);
    // Receives a file into `sink`; *size the bytes received.
    bool Receive(std::string_view path, PullSink& sink, const Progress& progress,
                 std::uint64_t* size, std::string* error);
    bool Quit(std::string* error);

  private:
    // The next reply of the kind `expect`, reading as much as needed.
    bool Next(Expect expect, Reply* reply, std::string* error);

    SyncStream& stream_;
    bool statV2_;
    bool lsV2_;
    std::string buffer_;     // bytes read; those before start_ are parsed
    std::size_t start_ = 0;  // Reply::data of the last reply points before here
};

}  // namespace adb::sync
