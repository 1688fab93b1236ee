#include "carried/adb/core/connection.h"

#include <algorithm>
#include <chrono>

namespace adb {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers before the phone's answer that do not read as a message, passed over as left-overs.
constexpr std::size_t kUnreadableBeforeAnswer = 8;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<long long>(left.count(), 0));
}

}  // namespace

Connection::Connection(PacketChannel& channel, Authenticator* keys, Deadlines deadlines,
                       std::function<void(std::string_view)> notice)
    : channel_(channel), keys_(keys), deadlines_(deadlines), notice_(std::move(notice)) {}

Result Connection::Send(Message message) {
    std::string error;
    if (!channel_.WriteMessage(message, &error)) return {Outcome::kLost, error};
    return {};
}

Result Connection::Receive(Message* message, int timeoutMs, bool* unreadable) {
    std::string error;
    // Until the phone's CNXN the limit is our own; afterwards the agreed one.
    std::uint32_t limit = online_ ? maxPayload_ : kMaxPayload;
    switch (channel_.ReadMessage(message, limit, timeoutMs, &error)) {
        case IoStatus::kOk:
            break;
        case IoStatus::kTimeout:
            return {Outcome::kOffline, "no answer from the phone"};
        case IoStatus::kClosed:
            return {Outcome::kLost, error.empty() ? "the phone closed the connection" : error};
        case IoStatus::kFailed:
            if (unreadable) *unreadable = true;
            return {Outcome::kProtocol, error};
    }
    // At the checked version every message carries its sum; before the phone's CNXN a new phone
    // may already write zero.
    std::uint32_t version = version_;
    if (message->command == kCnxn) version = std::min(message->arg0, kVersionSkipChecksum);
    if (!ChecksumAcceptable(*message, version)) {
        return {Outcome::kProtocol,
                "message " + CommandName(message->command) + " from the phone failed its checksum"};
    }
    return {};
}

Result Connection::Handshake() {
    std::string banner = HostBanner();
    Result sent =
        Send(MakeMessage(kCnxn, kVersionSkipChecksum, kMaxPayload, base::BytesOf(banner)));
    if (!sent.ok()) return sent;

    std::size_t keysTried = 0;
    std::size_t unreadable = 0;
    bool publicKeySent = false;
    // One bound for the handshake, and once our public key is out, one for the user's answer: a
    // phone that keeps talking without ever sending its CNXN is given up all the same.
    Clock::time_point handshakeDeadline =
        Clock::now() + std::chrono::milliseconds(deadlines_.handshakeMs);
    Clock::time_point allowDeadline{};
    while (true) {
        int timeout = publicKeySent ? MsLeft(allowDeadline)
                                    : std::min(MsLeft(handshakeDeadline), deadlines_.messageMs);
        if (timeout <= 0) {
            return {publicKeySent ? Outcome::kUnauthorized : Outcome::kOffline,
                    publicKeySent ? "the phone did not allow this computer"
                                  : "no answer from the phone"};
        }
        Message m;
        bool leftover = false;
        Result got = Receive(&m, timeout, &leftover);
        // A USB pipe may still hold the rest of a message from an earlier session, which does
        // not read as a message: pass over a few such transfers before the phone's answer.
        if (leftover && ++unreadable <= kUnreadableBeforeAnswer) continue;
        if (!got.ok()) {
            if (got.outcome == Outcome::kOffline && publicKeySent) {
                return {Outcome::kUnauthorized, "the phone did not allow this computer"};
            }
            return got;
        }
        if (m.command == kCnxn) {
            if (m.arg0 < kVersionChecked || m.arg1 == 0) {
                return {Outcome::kProtocol, "the phone announced an unusable protocol version"};
            }
            version_ = std::min(m.arg0, kVersionSkipChecksum);
            maxPayload_ = std::min(m.arg1, kMaxPayload);
            banner_ = ParseBanner(base::AsText(m.payload));
            online_ = true;
            return {};
        }
        if (m.command == kStls) {
            return {Outcome::kProtocol, "the phone asks for TLS (wireless debugging pairing)"};
        }
        if (m.command != kAuth || m.arg0 != kAuthToken) {
            // Left over from an earlier session; a phone answers a CNXN with AUTH or CNXN only.
            continue;
        }
        if (m.payload.size() != kTokenSize) {
            return {Outcome::kProtocol, "the phone sent an authentication token of " +
                                            std::to_string(m.payload.size()) + " bytes"};
        }
        if (publicKeySent) continue;  // still waiting for the user
        std::size_t count = keys_ ? keys_->KeyCount() : 0;
        bool signedOne = false;
        while (keysTried < count && !signedOne) {
            // A key that cannot sign is skipped, and the next one answers this token.
            base::ByteBuffer signature;
            std::string error;
            if (keys_->SignToken(keysTried++, m.payload, &signature, &error)) {
                Result r = Send(MakeMessage(kAuth, kAuthSignature, 0, std::move(signature)));
                if (!r.ok()) return r;
                signedOne = true;
            }
        }
        if (signedOne) continue;
        std::string publicKey = keys_ ? keys_->PublicKeyText() : std::string();
        if (publicKey.empty()) {
            std::string problem = keys_ ? keys_->KeyProblem() : std::string();
            if (!problem.empty()) return {Outcome::kNoKey, problem};
            return {Outcome::kUnauthorized, "no key to offer the phone"};
        }
        base::ByteBuffer payload = base::BytesOf(publicKey);
        payload.push_back(0);
        Result r = Send(MakeMessage(kAuth, kAuthPublicKey, 0, std::move(payload)));
        if (!r.ok()) return r;
        publicKeySent = true;
        allowDeadline = Clock::now() + std::chrono::milliseconds(deadlines_.allowMs);
        if (notice_ && deadlines_.allowMs > 0) {
            notice_(
                "adb: allow USB debugging on the phone's screen to let this computer in "
                "(waiting " +
                std::to_string(deadlines_.allowMs / 1000) + " s)...\n");
        }
    }
}

Result Connection::RunService(std::string_view service, const base::ByteBuffer& firstWrite,
                              const std::function<bool(const base::ByteBuffer&)>& onData) {
    std::uint32_t localId = nextLocalId_++;
    base::ByteBuffer name = base::BytesOf(service);
    name.push_back(0);  // old phones read the name as a C string
    if (name.size() > maxPayload_) return {Outcome::kRefused, "command too long for this phone"};
    Result r = Send(MakeMessage(kOpen, localId, 0, std::move(name)));
    if (!r.ok()) return {Outcome::kOffline, r.error};

    std::uint32_t remoteId = 0;
    bool pendingWrite = false;
    base::ByteBuffer toWrite = firstWrite;
    // Silence is counted from the last message of our stream: anything else the phone sends is
    // no sign that the service goes on.
    Clock::time_point heard = Clock::now();
    while (true) {
        Message m;
        int timeout = MsLeft(heard + std::chrono::milliseconds(deadlines_.messageMs));
        Result got = timeout > 0 ? Receive(&m, timeout)
                                 : Result{Outcome::kOffline, "no answer from the phone"};
        if (!got.ok()) {
            // kLost means the phone had taken the stream; before that it is offline.
            if (got.outcome == Outcome::kOffline) {
                return {remoteId != 0 ? Outcome::kLost : Outcome::kOffline,
                        "the phone stopped answering"};
            }
            if (got.outcome == Outcome::kLost) {
                if (remoteId == 0) return {Outcome::kOffline, got.error};
                return {Outcome::kLost, "the connection to the phone was lost"};
            }
            return got;
        }
        if (m.arg1 != localId) continue;  // not ours: ignore
        if (m.command == kClse) {
            if (remoteId == 0) return {Outcome::kRefused, "closed"};
            Send(MakeMessage(kClse, localId, remoteId));
            return {};
        }
        if (m.command == kOkay || m.command == kWrte) heard = Clock::now();
        if (m.command == kOkay) {
            if (m.arg0 == 0) return {Outcome::kProtocol, "OKAY without a stream id"};
            if (remoteId == 0) {
                remoteId = m.arg0;
            } else {
                pendingWrite = false;  // our WRTE was taken
            }
        } else if (m.command == kWrte) {
            if (remoteId == 0) remoteId = m.arg0;
            r = Send(MakeMessage(kOkay, localId, remoteId));
            if (!r.ok()) return r;
            if (!onData(m.payload)) {
                Send(MakeMessage(kClse, localId, remoteId));
                return {};
            }
        } else {
            continue;
        }
        if (remoteId != 0 && !pendingWrite && !toWrite.empty()) {
            std::size_t take = std::min<std::size_t>(toWrite.size(), maxPayload_);
            base::ByteBuffer piece(toWrite.begin(), toWrite.begin() + take);
            toWrite.erase(toWrite.begin(), toWrite.begin() + take);
            r = Send(MakeMessage(kWrte, localId, remoteId, std::move(piece)));
            if (!r.ok()) return r;
            pendingWrite = true;
        }
    }
}

}  // namespace adb
