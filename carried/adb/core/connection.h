#pragma once
// One connection to a phone over a packet channel: the CNXN/AUTH handshake, then services run
// one stream at a time (OPEN, OKAY, WRTE with an OKAY for each, CLSE).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "carried/adb/core/banner.h"
#include "carried/adb/core/channel.h"

namespace adb {

// The keys we can sign with. Loaded on first use, so routes that never meet an AUTH never touch
// the key files.
class Authenticator {
  public:
    virtual ~Authenticator() = default;
    virtual std::size_t KeyCount() = 0;
    // Signs the 20-byte token with key `index` (PKCS#1 v1.5, the token used as a SHA-1 digest).
    virtual bool SignToken(std::size_t index, const base::ByteBuffer& token,
                           base::ByteBuffer* signature, std::string* error) = 0;
    // The user key in Android's text form ("<base64> user@host"); empty when there is none.
    virtual std::string PublicKeyText() = 0;
    // Why there is no user key to offer, and what to do about it (a key file that cannot be
    // used, say); empty when nothing is known.
    virtual std::string KeyProblem() { return {}; }
};

struct Deadlines {
    // How long the phone may stay silent before we give up on it.
    int messageMs = 15000;
    // How long we wait, after offering our public key, for the user to allow it.
    int allowMs = 30000;
    // The whole handshake up to the point where we wait for the user, however much the phone
    // says meanwhile.
    int handshakeMs = 15000;
};

enum class Outcome {
    kOk,
    kOffline,       // the phone never answered the handshake
    kUnauthorized,  // the phone did not accept any of our keys
    kNoKey,         // the phone wants a key and we have none that we could offer
    kRefused,       // the phone refused the service
    kLost,          // the connection broke, or the phone went silent mid-stream
    kProtocol,      // the phone sent something we cannot trust
};

struct Result {
    Outcome outcome = Outcome::kOk;
    std::string error;
    bool ok() const { return outcome == Outcome::kOk; }
};

class Connection {
  public:
    // `notice` receives text for the user while we wait (never containing the word "device").
    Connection(PacketChannel& channel, Authenticator* keys, Deadlines deadlines,
               std::function<void(std::string_view)> notice);

    Result Handshake();
    const Banner& PhoneBanner() const { return banner_; }

    // Opens `service`, sends `firstWrite` when not empty, and hands every piece of data the phone
    // writes to onData until the phone closes the stream. onData returning false stops early.
    Result RunService(std::string_view service, const base::ByteBuffer& firstWrite,
                      const std::function<bool(const base::ByteBuffer&)>& onData);

  private:
    Result Send(Message message);
    // *unreadable (when given) is set when what arrived did not read as a message at all.
    Result Receive(Message* message, int timeoutMs, bool* unreadable = nullptr);

    PacketChannel& channel_;
    Authenticator* keys_;
    Deadlines deadlines_;
    std::function<void(std::string_view)> notice_;
    Banner banner_;
    bool online_ = false;
    std::uint32_t version_ = kVersionSkipChecksum;
    std::uint32_t maxPayload_ = kMaxPayload;
    std::uint32_t nextLocalId_ = 1;
};

}  // namespace adb
