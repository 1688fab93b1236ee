/*
 * Speaks the adb sync protocol: each request is a four-byte id, a little-endian 32-bit length and
 * a payload. Parse reads one reply of the kind the caller expects from the front of a byte buffer,
 * or reports that it needs more bytes. Client keeps buffer_ and start_ between calls, so Next can
 * return several replies from one read. StatPath, List, Send and Receive each write a request,
 * then pull replies through Next until a final one, turning FAIL replies into errors that begin
 * with "remote ".
 */
#include "carried/adb/core/sync_protocol.h"

#include <cstdio>

namespace adb::sync {
namespace {

// Appends v as four bytes, least significant first: 0x12345678 becomes 78 56 34 12.
void Put32(std::string* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads four little-endian bytes starting at at; the caller must already have checked that they
// are present. Bytes 01 00 00 00 give 1.
std::uint32_t Get32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    // Starts from the highest-addressed byte, so the byte at at ends up least significant.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// The low word comes first, then the high word.
std::uint64_t Get64(std::string_view s, std::size_t at) {
    return Get32(s, at) | (static_cast<std::uint64_t>(Get32(s, at + 4)) << 32);
}

// kStat1Size and kDent1Header count the four-byte id; kStat2Fields counts only the fields after
// it.
constexpr std::size_t kStat1Size = 16;    // id mode size mtime
constexpr std::size_t kStat2Fields = 68;  // error .. ctime
constexpr std::size_t kDent1Header = 20;  // id mode size mtime namelen
// 4 bytes of id, the 68 stat2 bytes, then 4 bytes of name length: 76 in all, with the name length
// at offset 72.
constexpr std::size_t kDent2Header = 4 + kStat2Fields + 4;

// The 68 bytes at at are laid out as: 4-byte error, 8-byte dev and ino, 4-byte mode, nlink, uid
// and gid, then 8-byte size, atime, mtime and ctime, ending at at + 68.
Stat ReadStat2(std::string_view s, std::size_t at) {
    Stat st;
    st.error = Get32(s, at);
    st.dev = Get64(s, at + 4);
    st.ino = Get64(s, at + 12);
    st.mode = Get32(s, at + 20);
    st.nlink = Get32(s, at + 24);
    st.uid = Get32(s, at + 28);
    st.gid = Get32(s, at + 32);
    st.size = Get64(s, at + 36);
    // Times are read unsigned and cast to signed 64-bit.
    st.atime = static_cast<std::int64_t>(Get64(s, at + 44));
    st.mtime = static_cast<std::int64_t>(Get64(s, at + 52));
    st.ctime = static_cast<std::int64_t>(Get64(s, at + 60));
    return st;
}

// Names the request a reply was expected for, for use in error text; kSendStatus falls through to
// "SEND".
const char* ExpectName(Expect e) {
    switch (e) {
        case Expect::kStat:
            return "STAT";
        case Expect::kStat2:
            return "STA2";
        case Expect::kList:
            return "LIST";
        case Expect::kList2:
            return "LIS2";
        case Expect::kRecv:
            return "RECV";
        case Expect::kSendStatus:
            break;
    }
    return "SEND";
}

}  // namespace

// Only the first four characters of id are kept. EncodeRequest("STAT", "/data") gives "STAT", 05
// 00 00 00, "/data".
std::string EncodeRequest(std::string_view id, std::string_view payload) {
    std::string out(id.substr(0, 4));
    Put32(&out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::string EncodeSend(std::string_view path, std::uint32_t mode) {
    // The payload is the path, a comma and the mode in decimal: path "/sdcard/a" with mode 420
    // gives "/sdcard/a,420".
    return EncodeRequest("SEND", std::string(path) + "," + std::to_string(mode));
}

std::string EncodeData(std::string_view bytes) {
    return EncodeRequest("DATA", bytes);
}

// DONE carries mtime where other packets carry a length, and nothing follows it.
std::string EncodeDone(std::uint32_t mtime) {
    std::string out = "DONE";
    Put32(&out, mtime);
    return out;
}

// A QUIT packet with a zero length and no payload.
std::string EncodeQuit() {
    return EncodeRequest("QUIT", {});
}

// Called before any request is written, so a path it rejects never reaches the stream.
bool CheckPath(std::string_view path, std::string* error) {
    if (path.empty()) {
        *error = "empty path";
        return false;
    }
    if (path.size() > kMaxPath) {
        *error = "path too long (" + std::to_string(path.size()) + " bytes; at most " +
                 std::to_string(kMaxPath) + ")";
        return false;
    }
    if (path.find('\0') != std::string_view::npos) {
        *error = "path holds a NUL byte";
        return false;
    }
    return true;
}

// Parses at most one reply from the front of b. On kReply, *consumed is that reply's size. On
// kNeedMore and kError it stays 0, so the caller can retry once more bytes are appended.
ParseResult Parse(std::string_view b, Expect expect, Reply* reply, std::size_t* consumed,
                  std::string* error) {
    *consumed = 0;
    // The id alone decides which layout follows, so nothing can be parsed from fewer than four
    // bytes.
    if (b.size() < 4) return ParseResult::kNeedMore;
    std::string_view id = b.substr(0, 4);
    auto need = [&](std::size_t n) { return b.size() < n; };
    auto unexpected = [&] {
        *error = "unexpected sync reply '" + PrintableMessage(id) + "' to " + ExpectName(expect);
        return ParseResult::kError;
    };

    // A FAIL reply is accepted whatever reply was expected.
    if (id == "FAIL") {
        if (need(8)) return ParseResult::kNeedMore;
        std::uint32_t n = Get32(b, 4);
        // The length is checked before waiting for the message, so a huge claimed length fails at
        // once rather than waiting for bytes that may never arrive.
        if (n > kMaxFailMessage) {
            *error = "sync FAIL reply with an oversized length (" + std::to_string(n) + " bytes)";
            return ParseResult::kError;
        }
        if (need(8 + n)) return ParseResult::kNeedMore;
        reply->kind = Reply::Kind::kFail;
        reply->message = std::string(b.substr(8, n));
        *consumed = 8 + n;
        return ParseResult::kReply;
    }
    switch (expect) {
        case Expect::kStat:
            // A v1 stat reply is the id, then 32-bit mode, size and mtime: 16 bytes in all.
            if (id != "STAT") return unexpected();
            if (need(kStat1Size)) return ParseResult::kNeedMore;
            reply->kind = Reply::Kind::kStat;
            reply->stat = Stat();
            reply->stat.mode = Get32(b, 4);
            reply->stat.size = Get32(b, 8);
            reply->stat.mtime = Get32(b, 12);
            *consumed = kStat1Size;
            return ParseResult::kReply;
        case Expect::kStat2:
            // LST2 is read with the same layout as STA2.
            if (id != "STA2" && id != "LST2") return unexpected();
            if (need(4 + kStat2Fields)) return ParseResult::kNeedMore;
            reply->kind = Reply::Kind::kStat;
            reply->stat = ReadStat2(b, 4);
            *consumed = 4 + kStat2Fields;
            return ParseResult::kReply;
        case Expect::kList:
        case Expect::kList2: {
            const bool v2 = expect == Expect::kList2;
            const std::size_t header = v2 ? kDent2Header : kDent1Header;
            // DONE ends a listing and is read as a full entry header.
            if (id != (v2 ? "DNT2" : "DENT") && id != "DONE") return unexpected();
            if (need(header)) return ParseResult::kNeedMore;
            // The name length sits in the last four header bytes: offset 16 for DENT, 72 for DNT2.
            std::uint32_t n = Get32(b, header - 4);
            if (id == "DONE") {
                reply->kind = Reply::Kind::kDone;
                *consumed = header;
                return ParseResult::kReply;
            }
            // Checked before waiting for the name, as with FAIL.
            if (n > kMaxName) {
                *error =
                    "sync directory entry with an oversized name (" + std::to_string(n) + " bytes)";
                return ParseResult::kError;
            }
            if (need(header + n)) return ParseResult::kNeedMore;
            reply->kind = Reply::Kind::kEntry;
            if (v2) {
                reply->stat = ReadStat2(b, 4);
            } else {
                reply->stat = Stat();
                reply->stat.mode = Get32(b, 4);
                reply->stat.size = Get32(b, 8);
                reply->stat.mtime = Get32(b, 12);
            }
            reply->name = std::string(b.substr(header, n));
            *consumed = header + n;
            return ParseResult::kReply;
        }
        case Expect::kRecv: {
            // A file arrives as DATA packets of at most kMaxData bytes each, then DONE.
            if (id != "DATA" && id != "DONE") return unexpected();
            if (need(8)) return ParseResult::kNeedMore;
            std::uint32_t n = Get32(b, 4);
            if (id == "DONE") {
                reply->kind = Reply::Kind::kDone;
                *consumed = 8;
                return ParseResult::kReply;
            }
            if (n > kMaxData) {
                *error = "sync DATA reply with an oversized length (" + std::to_string(n) +
                         " bytes; at most " + std::to_string(kMaxData) + ")";
                return ParseResult::kError;
            }
            if (need(8 + n)) return ParseResult::kNeedMore;
            reply->kind = Reply::Kind::kData;
            // reply->data views into b, so it stays valid only as long as the caller's buffer
            // does.
            reply->data = b.substr(8, n);
            *consumed = 8 + n;
            return ParseResult::kReply;
        }
        case Expect::kSendStatus:
            // The phone answers the final DONE with OKAY and a 4-byte field, which is skipped.
            if (id != "OKAY") return unexpected();
            if (need(8)) return ParseResult::kNeedMore;
            reply->kind = Reply::Kind::kOkay;
            *consumed = 8;
            return ParseResult::kReply;
    }
    // Reached only for a value of expect outside the cases above.
    return unexpected();
}

// done is capped at total, and a zero total counts as finished. For example, 50 of 200 gives "[
// 25%] name", and 0 of 0 gives "[100%] name".
std::string ProgressLine(std::string_view name, std::uint64_t done, std::uint64_t total) {
    unsigned percent = 100;
    if (total > 0) percent = static_cast<unsigned>((done < total ? done : total) * 100.0 / total);
    char head[16];
    std::snprintf(head, sizeof head, "[%3u%%] ", percent);
    return head + std::string(name);
}

std::string Summary(std::string_view what, bool pushed, std::uint64_t files, std::uint64_t skipped,
                    std::uint64_t bytes, double seconds) {
    // Times below 0.001 s are raised to 0.001 so the divisor is never zero. For example, 1048576
    // bytes in 0.5 s gives 2.0 MB/s.
    double rate =
        static_cast<double>(bytes) / (1024.0 * 1024.0) / (seconds < 0.001 ? 0.001 : seconds);
    char tail[128];
    std::snprintf(tail, sizeof tail, "%s, %llu skipped. %.1f MB/s (%llu bytes in %.3fs)",
                  pushed ? "pushed" : "pulled", static_cast<unsigned long long>(skipped), rate,
                  static_cast<unsigned long long>(bytes), seconds);
    // The singular "file" is used only for exactly one, as in "x: 1 file pushed, 0 skipped. 2.0
    // MB/s (1048576 bytes in 0.500s)".
    return std::string(what) + ": " + std::to_string(files) + (files == 1 ? " file " : " files ") +
           tail;
}

std::string PrintableMessage(std::string_view message) {
    std::string out;
    for (unsigned char c : message) {
        // Printable ASCII, tab and every byte from 0x80 up pass through. Other control bytes and
        // DEL become \xNN, so a newline shows as \x0a.
        if ((c >= 0x20 && c != 0x7F) || c == '\t') {
            out += static_cast<char>(c);  // UTF-8 bytes pass as they are
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Parses from start_ within buffer_, and each reply returned advances start_. The stream is read
// only when the buffered bytes hold no whole reply. A parse error or a closed stream ends with
// false.
bool Client::Next(Expect expect, Reply* reply, std::string* error) {
    for (;;) {
        std::size_t used = 0;
        ParseResult r =
            Parse(std::string_view(buffer_).substr(start_), expect, reply, &used, error);
        if (r == ParseResult::kError) return false;
        if (r == ParseResult::kReply) {
            // Reply::data points into buffer_, which stays as it is until the next call.
            start_ += used;
            return true;
        }
        // Only the unparsed tail moves, once per read rather than once per reply.
        buffer_.erase(0, start_);
        start_ = 0;
        std::string why;
        if (!stream_.Read(&buffer_, &why)) {
            *error = "the phone closed the sync connection" + (why.empty() ? "" : ": " + why);
            return false;
        }
    }
}

// True for errors that came from a FAIL reply, which StatPath, List, Send and Receive prefix with
// "remote ". rfind at position 0 can match only at the start.
bool IsPhoneRefusal(const std::string& error) {
    return error.rfind("remote ", 0) == 0;
}

// Writes STA2 or STAT, as statV2_ says, and reads the matching reply. A FAIL reply becomes a
// "remote " error. A path that does not exist is reported through *exists, and the call still
// returns true.
bool Client::StatPath(std::string_view path, Stat* st, bool* exists, std::string* error) {
    if (!CheckPath(path, error)) return false;
    if (!stream_.Write(EncodeRequest(statV2_ ? "STA2" : "STAT", path), error)) return false;
    Reply reply;
    if (!Next(statV2_ ? Expect::kStat2 : Expect::kStat, &reply, error)) return false;
    if (reply.kind == Reply::Kind::kFail) {
        *error = "remote " + PrintableMessage(reply.message);
        return false;
    }
    *st = reply.stat;
    *exists = statV2_ ? reply.stat.error == 0
                      : (reply.stat.mode != 0 || reply.stat.size != 0 || reply.stat.mtime != 0);
    return true;
}

// Writes LIS2 or LIST, as lsV2_ says, then collects one Entry per DENT or DNT2 reply until DONE.
// On failure, entries keeps whatever arrived before it.
bool Client::List(std::string_view path, std::vector<Entry>* entries, std::string* error) {
    if (!CheckPath(path, error)) return false;
    if (!stream_.Write(EncodeRequest(lsV2_ ? "LIS2" : "LIST", path), error)) return false;
    entries->clear();
    for (;;) {
        Reply reply;
        if (!Next(lsV2_ ? Expect::kList2 : Expect::kList, &reply, error)) return false;
        if (reply.kind == Reply::Kind::kDone) return true;
        if (reply.kind == Reply::Kind::kFail) {
            *error = "remote " + PrintableMessage(reply.message);
            return false;
        }
        entries->push_back({reply.name, reply.stat});
    }
}

// Streams source to path as DATA packets and finishes with DONE carrying mtime. size is the
// expected byte count; reading more or fewer bytes than that fails before DONE is written.
bool Client::Send(std::string_view path, std::uint32_t mode, std::uint32_t mtime,
                  std::uint64_t size, PushSource& source, const Progress& progress,
                  std::string* error) {
    if (!CheckPath(path, error)) return false;
    if (!stream_.Write(EncodeSend(path, mode), error)) return false;
    // DATA packets go out several at a time: one write per batch instead of per 64 KiB.
    constexpr std::size_t kBatch = 1024 * 1024;
    std::string batch;
    // A batch just under kBatch can take one more packet of at most kMaxData + 8 bytes before it
    // is flushed, so this reservation avoids regrowing the string.
    batch.reserve(kBatch + kMaxData + 8);
    std::string chunk(kMaxData, '\0');
    std::uint64_t done = 0;
    for (;;) {
        std::size_t got = 0;
        if (!source.Read(chunk.data(), chunk.size(), &got, error)) return false;
        // A zero-byte read marks the end of source.
        if (got == 0) break;
        done += got;
        if (done > size) {
            *error = "the file grew while it was sent";
            return false;
        }
        batch.append("DATA");
        Put32(&batch, static_cast<std::uint32_t>(got));
        batch.append(chunk, 0, got);
        if (batch.size() >= kBatch) {
            if (!stream_.Write(batch, error)) return false;
            batch.clear();
        }
        // progress reports bytes read so far, which may run ahead of bytes written while a batch
        // is pending.
        if (progress) progress(done);
    }
    // Flushes the last, partly filled batch.
    if (!batch.empty() && !stream_.Write(batch, error)) return false;
    if (done != size) {
        *error = "the file shrank while it was sent";
        return false;
    }
    if (!stream_.Write(EncodeDone(mtime), error)) return false;
    Reply reply;
    // The phone sends its status only after DONE.
    if (!Next(Expect::kSendStatus, &reply, error)) return false;
    if (reply.kind == Reply::Kind::kFail) {
        *error = "remote " + PrintableMessage(reply.message);
        return false;
    }
    return true;
}

// Writes RECV, then passes each DATA payload to sink until DONE. *size counts the bytes passed on,
// and keeps the partial count if a failure stops the transfer.
bool Client::Receive(std::string_view path, PullSink& sink, const Progress& progress,
                     std::uint64_t* size, std::string* error) {
    if (!CheckPath(path, error)) return false;
    if (!stream_.Write(EncodeRequest("RECV", path), error)) return false;
    *size = 0;
    for (;;) {
        Reply reply;
        if (!Next(Expect::kRecv, &reply, error)) return false;
        if (reply.kind == Reply::Kind::kDone) return true;
        if (reply.kind == Reply::Kind::kFail) {
            *error = "remote " + PrintableMessage(reply.message);
            return false;
        }
        // reply.data points into buffer_, so it must be written out before the next call to Next
        // changes the buffer.
        if (!sink.Write(reply.data, error)) return false;
        *size += reply.data.size();
        if (progress) progress(*size);
    }
}

// Only writes QUIT; no reply is read.
bool Client::Quit(std::string* error) {
    return stream_.Write(EncodeQuit(), error);
}

}  // namespace adb::sync
