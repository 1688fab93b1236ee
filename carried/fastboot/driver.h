#pragma once
// The fastboot protocol, host side: text commands, OKAY/FAIL/DATA/INFO/TEXT replies and the
// download data phase, over any Transport.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "carried/fastboot/transport.h"

namespace fastboot {

inline constexpr size_t kMaxCommandSize = 64;    // what old bootloaders accept
inline constexpr size_t kReplyBufferSize = 256;  // longest reply any bootloader sends
inline constexpr int kReplyTimeoutMs = 30000;    // restarts on every INFO / TEXT

// One reply packet, classified.
struct Reply {
    enum class Type { kOkay, kFail, kData, kInfo, kText, kMalformed };
    Type type = Type::kMalformed;
    std::string text;       // the text after the status (OKAY value, FAIL reason, INFO line)
    uint32_t dataSize = 0;  // for kData
};
Reply ParseReply(const uint8_t* data, size_t size);

// A variable's value without surrounding whitespace and trailing NUL bytes (bootloaders that
// answer from a fixed-size buffer pad with them).
std::string_view TrimValue(std::string_view text);

// Reads a size variable such as max-download-size: decimal, or hex with 0x, after TrimValue.
// False for anything else (an empty value included) or a value above 32 bits.
bool ParseSizeVariable(std::string_view text, uint64_t* value);

// Printable form of device text for error messages (control bytes as \xNN).
std::string Printable(std::string_view text);

struct Result {
    enum class Kind { kOkay, kFail, kError };
    Kind kind = Kind::kError;
    std::string text;  // OKAY value, FAIL reason from the device, or our error message
    bool ok() const { return kind == Kind::kOkay; }
    static Result Okay(std::string text) { return {Kind::kOkay, std::move(text)}; }
    static Result Fail(std::string text) { return {Kind::kFail, std::move(text)}; }
    static Result Error(std::string text) { return {Kind::kError, std::move(text)}; }
};

class Driver {
  public:
    struct Callbacks {
        std::function<void(std::string_view)> info;  // INFO lines
        std::function<void(std::string_view)> text;  // TEXT output
    };

    Driver(Transport& transport, Callbacks callbacks, int replyTimeoutMs = kReplyTimeoutMs)
        : transport_(transport),
          callbacks_(std::move(callbacks)),
          replyTimeoutMs_(replyTimeoutMs) {}

    // Sends a command and waits for OKAY or FAIL.
    Result Command(std::string_view command);
    Result GetVar(std::string_view name) { return Command("getvar:" + std::string(name)); }
    // download:%08x, the data phase, and the final status.
    Result Download(const uint8_t* data, size_t size);
    // The same with the data produced piece by piece (never the whole image in memory); a
    // producer that fails ends the download with its message.
    using Producer = std::function<bool(uint8_t* buffer, size_t size, std::string* error)>;
    Result Download(uint64_t size, const Producer& produce);

  private:
    Result Send(std::string_view command);
    // Reads until OKAY, FAIL or DATA, passing INFO and TEXT on.
    Result ReadStatus(bool dataAllowed, uint32_t* dataSize, bool* gotData);

    Transport& transport_;
    Callbacks callbacks_;
    int replyTimeoutMs_;
};

}  // namespace fastboot
