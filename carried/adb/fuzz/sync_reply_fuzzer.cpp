// Sync replies: the first byte picks what the parser waits for, the rest is parsed reply after
// reply. A parse never reads past its buffer, never consumes nothing, and DATA never exceeds
// its bound. The same bytes then reach the Client as a stream handing them out in pieces
// (their size also from the first byte), for a pull and a listing: every byte of every DATA
// handed to the sink is read (so a reply pointing at moved memory shows), and the Client ends.
#include <vector>

#include "carried/adb/core/sync_protocol.h"

namespace {

class PieceStream : public adb::sync::SyncStream {
  public:
    PieceStream(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    bool Write(std::string_view, std::string*) override { return true; }
    bool Read(std::string* buffer, std::string*) override {
        if (bytes_.empty()) return false;
        std::size_t n = bytes_.size() < piece_ ? bytes_.size() : piece_;
        buffer->append(bytes_.substr(0, n));
        bytes_.remove_prefix(n);
        return true;
    }

  private:
    std::string_view bytes_;
    std::size_t piece_;
};

class TouchingSink : public adb::sync::PullSink {
  public:
    unsigned sum = 0;
    bool Write(std::string_view bytes, std::string*) override {
        for (char c : bytes) sum += static_cast<unsigned char>(c);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace adb::sync;
    if (size == 0) return 0;
    const Expect expect = static_cast<Expect>(data[0] % 6);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (;;) {
        Reply reply;
        std::size_t used = 0;
        std::string error;
        ParseResult r = Parse(rest, expect, &reply, &used, &error);
        if (r != ParseResult::kReply) {
            if (r == ParseResult::kError && error.empty()) __builtin_trap();
            break;
        }
        if (used == 0 || used > rest.size()) __builtin_trap();
        if (reply.data.size() > kMaxData) __builtin_trap();
        PrintableMessage(reply.message);
        rest.remove_prefix(used);
    }
    std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + (data[0] >> 3) * 97;
    {
        PieceStream stream(all, piece);
        Client client(stream, true, true);
        TouchingSink sink;
        std::uint64_t got = 0;
        std::string error;
        if (!client.Receive("/f", sink, nullptr, &got, &error) && error.empty()) __builtin_trap();
    }
    {
        PieceStream stream(all, piece);
        Client client(stream, (data[0] & 1) != 0, (data[0] & 2) != 0);
        std::vector<Entry> entries;
        std::string error;
        if (!client.List("/d", &entries, &error) && error.empty()) __builtin_trap();
    }
    return 0;
}
