/*
 * Runs the adb server: it accepts client sockets, answers host requests itself and relays device
 * services to phones over USB or TCP. Run polls USB, gives the first phones a moment to settle,
 * then accepts clients until stopped, killed or idle. Each client, each phone's reader and each
 * stream's writer to its client runs as a task on the pool kept by Spawn and Work. HostServer's
 * mutex_ guards the transport and client lists, the work queue and the counters, and changed_
 * wakes whoever waits on them. Each Transport and each Stream has its own mutex, and every loop
 * checks stopping_.
 */
#include "carried/adb/core/host_server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "carried/adb/core/banner.h"
#include "carried/adb/core/command_line.h"
#include "carried/adb/core/server_client.h"

namespace adb {
namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so the idle timer does not move when the wall clock is changed.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Takes the low 16 bits as four lower-case hex digits: 12 gives "000c", and 0x12345 would give
// "2345".
std::string Hex4(std::size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, n >>= 4) out[std::size_t(i)] = kHex[n & 0xF];
    return out;
}

// True only when every byte went out within kSocketWriteWaitMs.
bool Send(ByteStream& s, std::string_view bytes) {
    std::string error;
    return WriteAll(s, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                    kSocketWriteWaitMs, &error) == IoStatus::kOk;
}

// The states counted as online by Relay, Select, WaitForState and the long device list.
bool IsOnlineState(const std::string& state) {
    return state == "device" || state == "bootloader" || state == "recovery" ||
           state == "sideload" || state == "rescue" || state == "host";
}

}  // namespace

// The text is cut to 0xFFFF bytes so its length fits the four hex digits.
std::string OkayReply(std::string_view text) {
    text = text.substr(0, kMaxHostRequest);
    return "OKAY" + Hex4(text.size()) + std::string(text);
}

std::string FailReply(std::string_view text) {
    text = text.substr(0, kMaxHostRequest);
    return "FAIL" + Hex4(text.size()) + std::string(text);
}

// The link to one phone: its packet channel, and a way to end a read that waits on it.
class PhoneChannel {
  public:
    virtual ~PhoneChannel() = default;
    virtual PacketChannel& Channel() = 0;
    virtual void Interrupt() = 0;
};

namespace {

// socket_ is declared before channel_, so it is built before the channel that reads through it and
// destroyed after it.
class TcpPhoneChannel : public PhoneChannel {
  public:
    explicit TcpPhoneChannel(std::unique_ptr<ClientSocket> socket)
        : socket_(std::move(socket)), channel_(*socket_) {}
    PacketChannel& Channel() override { return channel_; }
    void Interrupt() override { socket_->Shutdown(); }

  private:
    std::unique_ptr<ClientSocket> socket_;
    StreamPacketChannel channel_;
};

// phone_ comes before channel_ for the same reason: the channel uses its pipes.
class UsbPhoneChannel : public PhoneChannel {
  public:
    explicit UsbPhoneChannel(std::unique_ptr<UsbPhone> phone)
        : phone_(std::move(phone)), channel_(phone_->Pipes()) {}
    PacketChannel& Channel() override { return channel_; }
    void Interrupt() override {}  // reads end within a second; the reader then sees the stop

  private:
    std::unique_ptr<UsbPhone> phone_;
    UsbPacketChannel channel_;
};

// One stream over the phone's connection, between a client socket and a service on the phone.
struct Stream {
    // Given by Relay; the phone names the stream by it in arg1.
    std::uint32_t localId = 0;
    // Learned from the phone's first OKAY or WRTE; it stays 0 until then, and while it is 0 no
    // CLSE is sent.
    std::uint32_t remoteId = 0;
    // kOpening until the phone answers; kRefused when the phone closed it before accepting;
    // kClosed once either side has ended it.
    enum class Phase { kOpening, kOpen, kRefused, kClosed } phase = Phase::kOpening;
    // The phone accepted the stream; it may have closed it again (reboot: OKAY, CLSE, gone)
    // before the client was told, and the client then still gets OKAY and the end.
    bool accepted = false;
    bool writeAcked = true;  // no WRTE of ours is waiting for the phone's OKAY
    bool delivered = false;  // the writer to the client has ended
    // Pieces from the phone waiting for DeliverToClient, at most kMaxQueuedPieces of them.
    std::deque<base::ByteBuffer> toClient;
    bool frontAcked = false;  // the phone has our OKAY for toClient.front()
    ClientSocket* client = nullptr;
    // Guards all the fields above; cv wakes Relay and DeliverToClient when one of them changes.
    std::mutex mutex;
    std::condition_variable cv;
};

// A phone writes at most one piece per stream before our OKAY; a few more is a broken phone.
constexpr std::size_t kMaxQueuedPieces = 4;
// The longest a read waits before a loop looks again at its stop flags and phases.
constexpr int kPollMs = 1000;
// How long an interface that did not open is left alone while it stays listed.
constexpr std::int64_t kUsbRetryMs = 30000;

}  // namespace

// One phone's connection. Run reads and dispatches the phone's messages on a pool thread, Relay
// serves one client stream at a time per caller, and Write serializes every message sent to the
// phone.
class Transport : public std::enable_shared_from_this<Transport> {
  public:
    Transport(HostServer& server, std::uint64_t id, std::string serial, std::string usbName,
              std::unique_ptr<PhoneChannel> channel)
        : server_(server),
          id_(id),
          serial_(std::move(serial)),
          usbName_(std::move(usbName)),
          channel_(std::move(channel)) {}

    std::uint64_t Id() const { return id_; }
    const std::string& Serial() const { return serial_; }
    const std::string& UsbName() const { return usbName_; }
    // A TCP transport is made with an empty USB name.
    bool Usb() const { return !usbName_.empty(); }

    std::string State() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    Banner PhoneBanner() {
        std::lock_guard<std::mutex> lock(mutex_);
        return banner_;
    }
    // Why this computer has no key to offer the phone (a damaged key file, no user folder),
    // or empty.
    std::string KeyProblem() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keyProblem_;
    }
    bool Online() { return IsOnlineState(State()); }
    bool Dead() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dead_;
    }
    // Nothing more is going to happen without the user: online, asking the user, or gone.
    bool Settled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dead_ || IsOnlineState(state_) || state_ == "unauthorized";
    }

    // stop_ ends Run's loop at its next check, and Interrupt ends a TCP read at once; a USB read
    // ends on its own within a poll.
    void Kick() {
        stop_ = true;
        channel_->Interrupt();
    }

    // The reader: the handshake, then every message from the phone, until it goes away.
    void Run() {
        std::string why;
        // Our CNXN offers our version and payload limit; the phone's CNXN decides what is used.
        if (!Write(MakeMessage(kCnxn, kVersionSkipChecksum, kMaxPayload,
                               base::BytesOf(HostBanner())))) {
            why = "the phone did not take the connect message";
        }
        while (why.empty() && !stop_) {
            Message m;
            std::string error;
            std::uint32_t limit;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Until the phone is online, messages up to our own limit are accepted; after
                // that, the phone's announced limit applies.
                limit = IsOnlineState(state_) ? maxPayload_ : kMaxPayload;
            }
            IoStatus status = channel_->Channel().ReadMessage(&m, limit, kPollMs, &error);
            // A timeout only lets the loop look at stop_ again.
            if (status == IoStatus::kTimeout) continue;
            if (status != IoStatus::kOk) {
                why = error.empty() ? "the phone closed the connection" : error;
                break;
            }
            // A CNXN is checked against the version it offers itself, capped at ours; every other
            // message against the version agreed.
            std::uint32_t version =
                m.command == kCnxn ? std::min(m.arg0, kVersionSkipChecksum) : version_;
            if (!ChecksumAcceptable(m, version)) continue;  // as old phones do: drop it
            // Handle may take m's payload; the next read fills m anew.
            why = Handle(m);
        }
        // Every way out of the loop ends here, with the reason logged.
        server_.platform_.Log("phone " + serial_ + " gone: " + (why.empty() ? "stopped" : why));
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // dead_ is set under the lock before the streams are collected, so Relay cannot
            // register a new stream that this pass would miss.
            dead_ = true;
            state_ = "offline";
            for (auto& [id, s] : streams_) streams.push_back(s);
        }
        // Closed outside mutex_, because CloseFromPhone takes each stream's own mutex and shuts
        // its client.
        for (auto& s : streams) CloseFromPhone(*s, true);
        // Its Changed wakes trackers and settle waiters, which then find it gone.
        server_.RemoveTransport(this);
    }

    // Opens `service` for the client and relays until either side ends. The client gets OKAY
    // or FAIL first, as from Google's server. `early` is what the client sent after the request.
    void Relay(ClientSocket& client, const std::string& service, std::string early) {
        auto stream = std::make_shared<Stream>();
        stream->client = &client;
        // The OPEN payload is the service name followed by a zero byte.
        base::ByteBuffer name = base::BytesOf(service);
        name.push_back(0);
        std::uint32_t maxPayload;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dead_ || !IsOnlineState(state_)) {
                Send(client, FailReply("device offline (transport offline)"));
                return;
            }
            maxPayload = maxPayload_;
            stream->localId = nextLocalId_++;
            // Ids start at 1 and skip 0 when they wrap around.
            if (nextLocalId_ == 0) nextLocalId_ = 1;
            streams_[stream->localId] = stream;
        }
        // The name with its zero byte must fit in one message of the phone's size.
        if (name.size() > maxPayload) {
            Forget(*stream);
            Send(client, FailReply("the service name is too long for this phone"));
            return;
        }
        // If this write fails, Write kicks the transport, and the reader's CloseFromPhone then
        // moves the stream to kClosed, so the wait below ends with "device offline".
        Write(MakeMessage(kOpen, stream->localId, 0, std::move(name)));
        {
            std::unique_lock<std::mutex> lock(stream->mutex);
            // Waits up to openMs for the phone's first OKAY, WRTE or CLSE to move the phase off
            // kOpening.
            bool decided =
                stream->cv.wait_for(lock, std::chrono::milliseconds(server_.options_.openMs),
                                    [&] { return stream->phase != Stream::Phase::kOpening; });
            if (!decided || !stream->accepted) {
                bool refused = stream->phase == Stream::Phase::kRefused;
                stream->phase = Stream::Phase::kClosed;
                lock.unlock();
                Forget(*stream);
                // A CLSE before acceptance gives "closed", the transport's end gives "device
                // offline", and silence gives "the phone did not answer". A late answer then finds
                // no stream: Handle ignores a late OKAY and answers a late WRTE with CLSE.
                Send(client, FailReply(refused   ? "closed"
                                       : decided ? "device offline (transport offline)"
                                                 : "the phone did not answer"));
                return;
            }
        }
        // The client hears OKAY only after the phone accepted. If it cannot be told, the phone's
        // side is closed as well.
        if (!Send(client, "OKAY")) {
            CloseFromClient(*stream);
            return;
        }
        // The writer to the client runs on a pool thread, and delivered marks its end. Relay waits
        // for it before forgetting the stream and returning, and the client socket, owned by
        // ServeClient's caller frame, outlives the writer.
        server_.Spawn([this, stream] {
            DeliverToClient(*stream);
            std::lock_guard<std::mutex> lock(stream->mutex);
            stream->delivered = true;
            stream->cv.notify_all();
        });
        // Client to phone: one WRTE at a time, the next only after the phone's OKAY. Each WRTE
        // carries all that the client has sent meanwhile, up to the phone's limit: under Wine a
        // round trip to the phone costs more than the bytes.
        std::vector<std::uint8_t> buffer(maxPayload);
        bool clientGone = false;
        while (true) {
            std::size_t got = 0;
            std::string error;
            IoStatus status = IoStatus::kOk;
            // Bytes that arrived with the request go out first, at most maxPayload at a time.
            if (!early.empty()) {
                got = std::min(early.size(), buffer.size());
                std::copy(early.begin(), early.begin() + std::ptrdiff_t(got), buffer.begin());
                early.erase(0, got);
            } else {
                status = client.ReadSome(buffer.data(), buffer.size(), &got, kPollMs, &error);
                // After a read that waited, zero-wait reads gather whatever else is already there,
                // up to a full buffer.
                while (status == IoStatus::kOk && got < buffer.size()) {
                    std::size_t more = 0;
                    if (client.ReadSome(buffer.data() + got, buffer.size() - got, &more, 0,
                                        &error) != IoStatus::kOk) {
                        break;  // nothing more now; an end or a failure shows on the next read
                    }
                    got += more;
                }
            }
            std::unique_lock<std::mutex> lock(stream->mutex);
            // kClosed is checked before the timeout, so a stream that the phone ended stops this
            // loop within one poll.
            if (stream->phase == Stream::Phase::kClosed) break;
            if (status == IoStatus::kTimeout) continue;
            if (status != IoStatus::kOk) {
                clientGone = true;
                break;
            }
            // Only one WRTE is out at a time: this waits for the phone's OKAY, shown by
            // writeAcked, or for the end of the stream.
            stream->cv.wait(lock, [&] {
                return stream->writeAcked || stream->phase == Stream::Phase::kClosed;
            });
            if (stream->phase == Stream::Phase::kClosed) break;
            stream->writeAcked = false;
            std::uint32_t remote = stream->remoteId;
            lock.unlock();
            // A failed write has already kicked the transport, whose end closes this stream.
            if (!Write(MakeMessage(
                    kWrte, stream->localId, remote,
                    base::ByteBuffer(buffer.begin(), buffer.begin() + std::ptrdiff_t(got))))) {
                break;
            }
        }
        // Only a client end is reported to the phone from here; on a phone close or a failed write
        // the phone's side is already settled.
        if (clientGone) CloseFromClient(*stream);
        {
            std::unique_lock<std::mutex> lock(stream->mutex);
            // The writer ends once the queue is empty and the stream is closed, or when the client
            // fails.
            stream->cv.wait(lock, [&] { return stream->delivered; });
        }
        Forget(*stream);
    }

  private:
    friend class HostServer;

    // writeMutex_ keeps messages from the reader, the relays and the writers from interleaving on
    // the channel. A failure kicks the whole transport.
    bool Write(const Message& m) {
        std::string error;
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (channel_->Channel().WriteMessage(m, &error)) return true;
        server_.platform_.Log("phone " + serial_ + ": write failed: " + error);
        Kick();
        return false;
    }

    // After this, messages for the id find no stream: an OKAY or CLSE is ignored and a WRTE is
    // answered with CLSE.
    void Forget(const Stream& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.erase(s.localId);
    }

    std::shared_ptr<Stream> Find(std::uint32_t localId) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streams_.find(localId);
        return it == streams_.end() ? nullptr : it->second;
    }

    // Phone to client: the first piece waiting for the writer is acknowledged to the phone at
    // once, the one behind it only when it moves up. So the phone sends the next piece while
    // one is written and one waits (at most three per stream in memory), and a slow client
    // holds back only its own stream.
    void DeliverToClient(Stream& s) {
        while (true) {
            std::unique_lock<std::mutex> lock(s.mutex);
            // The loop ends only when the queue is empty and the stream is closed, so pieces
            // queued before a phone's CLSE are still written.
            s.cv.wait(lock,
                      [&] { return !s.toClient.empty() || s.phase == Stream::Phase::kClosed; });
            if (s.toClient.empty()) break;
            base::ByteBuffer piece = std::move(s.toClient.front());
            s.toClient.pop_front();
            // The new front has not been acknowledged yet; AckFront does so now if the stream is
            // open, which lets the phone send one more piece.
            s.frontAcked = false;
            bool ack = AckFront(s);
            std::uint32_t remote = s.remoteId;
            lock.unlock();
            // The OKAY is written without s.mutex held, so a stream lock is never kept across
            // channel I/O.
            if (ack) Write(MakeMessage(kOkay, s.localId, remote));
            if (!DeliverPiece(s, piece)) {
                CloseFromClient(s);
                break;
            }
        }
        // Shutting the client also ends Relay's reads from it.
        s.client->Shutdown();
    }

    // Whether the piece at the front of the queue is owed its OKAY now (called with s.mutex
    // held; the caller sends it once the lock is released).
    static bool AckFront(Stream& s) {
        // Outside kOpen nothing more is acknowledged, so the phone is not invited to send again.
        if (s.toClient.empty() || s.frontAcked || s.phase != Stream::Phase::kOpen) return false;
        s.frontAcked = true;
        return true;
    }

    // A client may stop reading for as long as it likes (a pager waiting for a key): the
    // piece waits for it, and only the end of the client or of the stream (which shuts the
    // client's socket) ends the wait.
    static bool DeliverPiece(Stream& s, const base::ByteBuffer& piece) {
        const std::uint8_t* data = piece.data();
        std::size_t left = piece.size();
        std::string error;
        while (left > 0) {
            std::size_t sent = 0;
            // Timeouts are retried without limit. A send of 0 bytes, or of more than was left,
            // counts as a failure.
            IoStatus status = s.client->WriteSome(data, left, &sent, kSocketWriteWaitMs, &error);
            if (status == IoStatus::kTimeout) continue;
            if (status != IoStatus::kOk || sent == 0 || sent > left) return false;
            data += sent;
            left -= sent;
        }
        return true;
    }

    // The client went away: tell the phone, end both directions.
    void CloseFromClient(Stream& s) {
        std::uint32_t remote = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Each stream is closed once: a second caller (the writer, the relay or Handle)
            // returns here.
            if (s.phase == Stream::Phase::kClosed) return;
            s.phase = Stream::Phase::kClosed;
            remote = s.remoteId;
            // The client is gone, so whatever was queued for it is dropped.
            s.toClient.clear();
        }
        s.cv.notify_all();
        // A remoteId of 0 means the phone never named the stream, so there is nothing to close on
        // its side.
        if (remote != 0) Write(MakeMessage(kClse, s.localId, remote));
        s.client->Shutdown();
    }

    // The phone closed the stream (or went away): the client gets what is queued, then its end.
    void CloseFromPhone(Stream& s, bool now) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // now is true when the transport ends or the phone reconnects: queued pieces are
            // dropped and the client is shut. now is false for a CLSE: the writer still drains the
            // queue. A CLSE before acceptance gives kRefused, which Relay reports as "closed".
            if (s.phase == Stream::Phase::kOpening) {
                s.phase = now ? Stream::Phase::kClosed : Stream::Phase::kRefused;
            } else {
                s.phase = Stream::Phase::kClosed;
            }
            if (now) s.toClient.clear();
        }
        s.cv.notify_all();
        if (now) s.client->Shutdown();
    }

    // One message from the phone; a non-empty result ends the connection with that reason.
    std::string Handle(Message& m) {
        if (m.command == kCnxn) {
            // A version below kVersionChecked or a zero payload limit ends the connection. The
            // agreed values are capped at ours, and the state comes from the banner.
            if (m.arg0 < kVersionChecked || m.arg1 == 0) return "unusable protocol version";
            std::vector<std::shared_ptr<Stream>> old;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                version_ = std::min(m.arg0, kVersionSkipChecksum);
                maxPayload_ = std::min(m.arg1, kMaxPayload);
                banner_ = ParseBanner(base::AsText(m.payload));
                state_ = banner_.state;
                for (auto& [id, s] : streams_) old.push_back(s);
            }
            // A phone that connects again has forgotten every stream.
            for (auto& s : old) CloseFromPhone(*s, true);
            server_.Changed();
            return {};
        }
        if (m.command == kStls) return "the phone asks for TLS (wireless debugging pairing)";
        // Only a token is answered; other AUTH messages from the phone are ignored.
        if (m.command == kAuth) {
            if (m.arg0 == kAuthToken) return Authenticate(m.payload);
            return {};
        }
        // Stream messages that come before the phone is online are dropped.
        if (!Online()) return {};
        // arg1 holds our local id, arg0 the phone's.
        std::shared_ptr<Stream> s = Find(m.arg1);
        if (m.command == kOkay) {
            // An OKAY that names no phone id (arg0 of 0) is ignored.
            if (!s || m.arg0 == 0) return {};
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                // The first OKAY accepts the stream and records the phone's id; each later one
                // acknowledges our outstanding WRTE.
                if (s->phase == Stream::Phase::kOpening) {
                    s->phase = Stream::Phase::kOpen;
                    s->accepted = true;
                    s->remoteId = m.arg0;
                } else {
                    s->writeAcked = true;
                }
            }
            s->cv.notify_all();
        } else if (m.command == kWrte) {
            if (!s) {
                // A WRTE for a stream we no longer know is answered with CLSE, so the phone ends
                // its side.
                if (m.arg0 != 0) Write(MakeMessage(kClse, 0, m.arg0));
                return {};
            }
            bool tooMany = false;
            bool ack = false;
            std::uint32_t remote = 0;
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                // A WRTE can accept the stream too, taking its sender's id.
                if (s->phase == Stream::Phase::kOpening) {
                    s->phase = Stream::Phase::kOpen;
                    s->accepted = true;
                    s->remoteId = m.arg0;
                }
                // In kRefused or kClosed the payload is dropped without an answer.
                if (s->phase == Stream::Phase::kOpen) {
                    // A fifth piece while four still wait ends the stream as if the client had
                    // gone, which also sends CLSE to the phone.
                    if (s->toClient.size() >= kMaxQueuedPieces) {
                        tooMany = true;
                    } else {
                        s->toClient.push_back(std::move(m.payload));
                        // Only a piece that reaches the front of an open queue is acknowledged at
                        // once; the one behind it waits for DeliverToClient.
                        ack = AckFront(*s);
                        remote = s->remoteId;
                    }
                }
            }
            s->cv.notify_all();
            if (ack) Write(MakeMessage(kOkay, s->localId, remote));
            if (tooMany) CloseFromClient(*s);
        } else if (m.command == kClse) {
            // A CLSE for an unknown stream is ignored.
            if (s) CloseFromPhone(*s, false);
        }
        return {};
    }

    std::string Authenticate(const base::ByteBuffer& token) {
        // A token must be exactly kTokenSize bytes, or the connection ends.
        if (token.size() != kTokenSize) return "the phone sent a malformed token";
        // Once our public key has gone out, further tokens go unanswered.
        if (publicKeySent_) return {};  // waiting for the user
        SetState("authorizing");
        // One transport at a time uses the key store.
        std::lock_guard<std::mutex> keysLock(server_.keysMutex_);
        Authenticator& keys = server_.platform_.Keys();
        std::size_t count = keys.KeyCount();
        // keysTried_ carries over from token to token, so each token the phone sends is answered
        // with the next key's signature, and a key that cannot sign is skipped. Once every key has
        // been tried, the public key is offered, once.
        while (keysTried_ < count) {
            base::ByteBuffer signature;
            std::string error;
            if (keys.SignToken(keysTried_++, token, &signature, &error)) {
                Write(MakeMessage(kAuth, kAuthSignature, 0, std::move(signature)));
                return {};
            }
        }
        std::string publicKey = keys.PublicKeyText();
        // With no public key to offer, the reason is kept so that Select can report it instead of
        // pointing the user at a prompt.
        if (publicKey.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            keyProblem_ = keys.KeyProblem();
        }
        publicKeySent_ = true;
        // The state is unauthorized even when no key could be sent.
        SetState("unauthorized");
        if (!publicKey.empty()) {
            base::ByteBuffer payload = base::BytesOf(publicKey);
            payload.push_back(0);
            Write(MakeMessage(kAuth, kAuthPublicKey, 0, std::move(payload)));
        }
        return {};
    }

    void SetState(const std::string& state) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An unchanged state causes no Changed, so trackers are not woken for nothing.
            if (state_ == state) return;
            state_ = state;
        }
        server_.Changed();
    }

    HostServer& server_;
    std::uint64_t id_;
    std::string serial_;
    std::string usbName_;
    std::unique_ptr<PhoneChannel> channel_;
    // Atomic because Kick sets it from other threads while Run reads it.
    std::atomic<bool> stop_{false};

    // Kept apart from mutex_, so a slow write does not hold up state reads.
    std::mutex writeMutex_;
    std::mutex mutex_;  // the fields below
    std::string state_ = "offline";
    std::string keyProblem_;
    Banner banner_;
    bool dead_ = false;
    std::uint32_t version_ = kVersionSkipChecksum;
    std::uint32_t maxPayload_ = kMaxPayload;
    std::uint32_t nextLocalId_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    // Only the reader thread touches these.
    std::size_t keysTried_ = 0;
    bool publicKeySent_ = false;
};

// The idle timer starts at construction, so an unused server ends idleExitMs after it starts.
HostServer::HostServer(ServerPlatform& platform, ServerOptions options)
    : platform_(platform), options_(options), lastActivityMs_(NowMs()) {}

HostServer::~HostServer() {
    Stop();
}

void HostServer::Stop() {
    // Stop only asks: Run's accept loop sees stopping_ within 100 ms and does the winding down.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);  // so no waiter misses it
    }
    changed_.notify_all();
    workReady_.notify_all();
}

// An idle worker takes fn when there are at least as many idle workers as queued tasks; otherwise
// a new detached thread is started. With 2 idle and 3 queued, a third thread starts. threads_ lets
// Run wait for every worker to end.
void HostServer::Spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(fn));
    if (work_.size() <= std::size_t(idleWorkers_)) {
        workReady_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { Work(); }).detach();
}

// Clients, streams and phones are served by a pool of threads: one is started only when every
// worker is busy, and one that found nothing to do for a minute ends. Starting and ending a
// thread for every client costs the most on a busy machine, and under Wine a start that races
// with another thread's end can stall for many seconds.
void HostServer::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (work_.empty()) {
            // stopping_ ends a worker only once the queue is empty, so tasks already queued still
            // run.
            if (stopping_) break;
            ++idleWorkers_;
            bool got = workReady_.wait_for(lock, std::chrono::minutes(1),
                                           [&] { return !work_.empty() || stopping_; });
            --idleWorkers_;
            // A minute with nothing to do ends the thread.
            if (!got) break;
            continue;
        }
        std::function<void()> fn = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // what it holds is let go outside the lock
        lock.lock();
    }
    // Run's wind-down waits on changed_ for threads_ to reach 0.
    --threads_;
    changed_.notify_all();
}

void HostServer::Touch() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The idle exit counts from the latest request or client.
    lastActivityMs_ = NowMs();
}

void HostServer::Changed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // changes_ only grows; Track compares it with the count it last saw.
        ++changes_;
    }
    changed_.notify_all();
}

std::shared_ptr<Transport> HostServer::AddTransport(std::string serial, std::string usbName,
                                                    std::unique_ptr<PhoneChannel> channel) {
    std::shared_ptr<Transport> t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids come from nextId_ and are never reused, so a transport id names one connection.
        t = std::make_shared<Transport>(*this, nextId_++, std::move(serial), std::move(usbName),
                                        std::move(channel));
        transports_.push_back(t);
    }
    Changed();
    // The reader runs on the pool; its Run removes the transport when it ends.
    Spawn([t] { t->Run(); });
    return t;
}

void HostServer::RemoveTransport(const Transport* t) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Matched by pointer, so removing a transport that is already gone changes nothing;
        // PollUsb, disconnect and the reader's end may each remove it.
        transports_.erase(std::remove_if(transports_.begin(), transports_.end(),
                                         [&](const auto& p) { return p.get() == t; }),
                          transports_.end());
    }
    Changed();
}

void HostServer::PollUsb() {
    std::vector<std::string> names = platform_.UsbInterfaces();
    std::vector<std::shared_ptr<Transport>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy, so the platform and the transports are called without mutex_ held.
        held = transports_;
    }
    for (auto& t : held) {
        // Unplugged: gone from the list, whatever its reads say yet.
        if (t->Usb() && std::find(names.begin(), names.end(), t->UsbName()) == names.end()) {
            t->Kick();
            RemoveTransport(t.get());  // at once; its reader ends within a poll
        }
    }
    // An interface that did not open as an ADB interface (fastboot, or one another program
    // holds) is left alone for a while, not opened on every poll.
    std::int64_t now = NowMs();
    // Failures of interfaces that are no longer listed are forgotten, so an interface plugged in
    // again is tried at once.
    for (auto it = failedUsb_.begin(); it != failedUsb_.end();) {
        bool listed = std::find(names.begin(), names.end(), it->first) != names.end();
        it = listed ? std::next(it) : failedUsb_.erase(it);
    }
    for (const std::string& name : names) {
        bool known = std::any_of(held.begin(), held.end(),
                                 [&](const auto& t) { return t->UsbName() == name; });
        if (known || stopping_) continue;
        auto failed = failedUsb_.find(name);
        // An interface that failed is tried again 30 s after its last failure.
        if (failed != failedUsb_.end() && now - failed->second < kUsbRetryMs) continue;
        if (std::unique_ptr<UsbPhone> phone = platform_.OpenUsb(name)) {
            failedUsb_.erase(name);
            std::string serial = phone->Serial();
            platform_.Log("USB phone " + serial + " at " + name);
            AddTransport(serial, name, std::make_unique<UsbPhoneChannel>(std::move(phone)));
        } else {
            failedUsb_[name] = now;
        }
    }
}

void HostServer::UsbLoop() {
    while (!stopping_) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Only stopping_ ends the wait early; other notifications on changed_ do not bring the
        // next poll forward.
        changed_.wait_for(lock, std::chrono::milliseconds(options_.usbPollMs),
                          [&] { return stopping_.load(); });
        lock.unlock();
        if (stopping_) break;
        PollUsb();
    }
}

// Waits until each transport given has settled, ms have passed, or the server stops, looking again
// on each change. Each transport's Settled takes that transport's mutex inside mutex_, and
// transports call Changed only after releasing their own.
void HostServer::WaitSettled(const std::vector<std::shared_ptr<Transport>>& list, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] {
        if (stopping_) return true;
        for (auto& t : list) {
            if (!t->Settled()) return false;
        }
        return true;
    });
}

HostServer::End HostServer::Run() {
    // Phones found by the first poll get up to startupSettleMs to settle before any client is
    // served.
    PollUsb();
    {
        std::vector<std::shared_ptr<Transport>> first;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            first = transports_;
        }
        WaitSettled(first, options_.startupSettleMs);
    }
    ready_ = true;
    Spawn([this] { UsbLoop(); });
    End end = End::kStopped;
    while (!stopping_) {
        // The accept waits up to 100 ms, so stop, kill and idle are looked at at least that often.
        std::unique_ptr<ClientSocket> client = platform_.Accept(100);
        if (client) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (clients_.size() >= options_.maxClients) {
                client->Shutdown();
                continue;  // too many at once: this one is closed unanswered
            }
        }
        if (client) {
            Touch();
            // The raw pointer is kept in clients_ so the wind-down can shut it. ServeClient owns
            // the socket and takes it out of the list under mutex_ before it is deleted.
            ClientSocket* raw = client.release();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_.push_back(raw);
            }
            Spawn([this, raw] { ServeClient(std::unique_ptr<ClientSocket>(raw)); });
        }
        // killed_ is looked at after a client is handed off, so a kill request ends the loop at
        // once.
        if (killed_) {
            end = End::kKilled;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Idle means no relay, tracker or wait running, no client connected, and idleExitMs since
        // the last activity.
        if (busy_ == 0 && clients_.empty() && NowMs() - lastActivityMs_ >= options_.idleExitMs) {
            end = End::kIdle;
            break;
        }
    }
    if (killed_) end = End::kKilled;
    platform_.Log(end == End::kKilled ? "adb server killed by remote request"
                  : end == End::kIdle ? "no client for a while: the server ends"
                                      : "the server stops");
    // Wind down: the port first, then every phone and client is let go, and every thread ends.
    platform_.StopListening();
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kicking the transports and shutting the clients ends the reads that keep pool threads
        // busy.
        for (auto& t : transports_) t->Kick();
        for (ClientSocket* c : clients_) c->Shutdown();
    }
    changed_.notify_all();
    workReady_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to 5 s for the workers to end.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return threads_ == 0; });
    return end;
}

void HostServer::ServeClient(std::unique_ptr<ClientSocket> client) {
    std::string pending;
    std::shared_ptr<Transport> chosen;
    std::vector<std::uint8_t> buffer(4096);
    bool keep = true;
    // One socket may carry several requests in a row, but only a successful transport switch keeps
    // it open; a device service or any other answer ends the exchange.
    while (keep && !stopping_) {
        std::string request;
        std::size_t consumed = 0;
        FrameStatus frame;
        // Each request gets requestMs from when the loop starts waiting for it.
        auto deadline = Clock::now() + std::chrono::milliseconds(options_.requestMs);
        while ((frame = TakeRequestFrame(pending, &request, &consumed)) == FrameStatus::kNeedMore) {
            // Half a request and then silence: the client is let go at its deadline.
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count());
            if (left <= 0 || stopping_) {
                frame = FrameStatus::kBad;
                break;
            }
            std::size_t got = 0;
            std::string error;
            // Waits at most one poll, so stop is seen within a second.
            IoStatus status = client->ReadSome(buffer.data(), buffer.size(), &got,
                                               std::min(left, kPollMs), &error);
            if (status == IoStatus::kTimeout) continue;
            if (status != IoStatus::kOk) {
                frame = FrameStatus::kBad;
                break;
            }
            pending.append(reinterpret_cast<const char*>(buffer.data()), got);
        }
        if (frame != FrameStatus::kOk) break;
        // Bytes after the request are kept for the next request, or handed to Relay as early data.
        pending.erase(0, consumed);
        Touch();
        HostRequest host;
        bool malformed = false;
        if (ParseHostRequest(request, &host, &malformed)) {
            // After a switch, host requests are about the chosen phone.
            if (chosen && host.target.kind == Target::Kind::kAny) {
                host.target.kind = Target::Kind::kId;
                host.target.id = chosen->Id();
            }
            keep = HandleHost(*client, host, &chosen);
            continue;
        }
        // A host prefix that cannot be read is answered and the socket is closed.
        if (malformed) {
            Send(*client, FailReply("unknown host service"));
            break;
        }
        // A device service needs a phone chosen by an earlier transport switch on this socket.
        if (!chosen) {
            Send(*client, FailReply("device offline (no transport)"));
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // busy_ keeps the idle exit away while the relay runs.
            ++busy_;
        }
        chosen->Relay(*client, request, std::move(pending));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
        Touch();
        break;
    }
    client->Shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client.get()), clients_.end());
}

std::string HostServer::DeviceList(bool longForm) {
    std::vector<std::shared_ptr<Transport>> list;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list = transports_;
    }
    // USB phones come first, then by serial; the stable sort keeps equal serials in list order.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a->Usb() != b->Usb()) return a->Usb();
        return a->Serial() < b->Serial();
    });
    std::string out;
    for (auto& t : list) {
        std::string serial = t->Serial().empty() ? "(no serial number)" : t->Serial();
        std::string state = t->State();
        if (!longForm) {
            out += serial + "\t" + state + "\n";
            continue;
        }
        std::string line = serial;
        // The serial is padded to 22 columns: "ABC123" gets 16 spaces before the separating space
        // and the state.
        if (line.size() < 22) line.append(22 - line.size(), ' ');
        line += " " + state;
        if (IsOnlineState(state)) {
            Banner b = t->PhoneBanner();
            std::string model = b.model;
            // Every character of the model that is not an ASCII letter or digit becomes '_'.
            for (char& c : model) {
                bool alnum =
                    (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                if (!alnum) c = '_';
            }
            if (!b.product.empty()) line += " product:" + b.product;
            if (!model.empty()) line += " model:" + model;
            if (!b.device.empty()) line += " device:" + b.device;
        }
        line += " transport_id:" + std::to_string(t->Id());
        // A newline anywhere in the line becomes '_', so a banner field cannot add a line to the
        // list.
        for (char& c : line) {
            if (c == '\n') c = '_';
        }
        out += line + "\n";
    }
    return out;
}

std::shared_ptr<Transport> HostServer::FindSerial(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : transports_) {
        // Returns the first transport with that serial.
        if (t->Serial() == serial) return t;
    }
    return nullptr;
}

// "connected to H:P" and the other texts of Google's server; *connected when a phone is ours.
std::string HostServer::Connect(const std::string& address, bool* connected) {
    *connected = false;
    std::string host;
    std::uint16_t port = 0;
    std::string full = address;
    // An address without a usable port gets ":5555": "host" is tried as "host:5555".
    if (!ParseTcpSerial(full, &host, &port)) {
        full = address + ":5555";
        if (!ParseTcpSerial(full, &host, &port)) return "failed to connect to '" + address + "'";
    }
    // One connect at a time, so two requests for the same address cannot make two transports.
    std::lock_guard<std::mutex> one(connectMutex_);
    if (auto t = FindSerial(full)) {
        *connected = true;
        return "already connected to " + full;
    }
    std::string error;
    std::unique_ptr<ClientSocket> socket =
        platform_.ConnectTcp(host, port, options_.tcpConnectMs, &error);
    if (!socket) return "failed to connect to '" + full + "': " + error;
    auto t = AddTransport(full, "", std::make_unique<TcpPhoneChannel>(std::move(socket)));
    // Gives the handshake up to handshakeSettleMs before the reply is chosen.
    WaitSettled({t}, options_.handshakeSettleMs);
    std::string state = t->State();
    if (IsOnlineState(state)) {
        *connected = true;
        return "connected to " + full;
    }
    if (state == "unauthorized") {
        *connected = true;  // kept: the user may still allow it
        return "failed to authenticate to " + full;
    }
    // Kicked so that its reader ends and removes it.
    t->Kick();
    return "failed to connect to " + full;
}

HostServer::Pick HostServer::Select(const Target& target, bool needOnline, bool connectTcp) {
    std::vector<std::shared_ptr<Transport>> matches;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : transports_) {
            bool match = false;
            switch (target.kind) {
                case Target::Kind::kAny:
                    match = true;
                    break;
                case Target::Kind::kUsb:
                    match = t->Usb();
                    break;
                case Target::Kind::kLocal:
                    match = !t->Usb();
                    break;
                case Target::Kind::kSerial:
                    match = t->Serial() == target.serial;
                    break;
                case Target::Kind::kId:
                    match = t->Id() == target.id;
                    break;
            }
            if (match) matches.push_back(t);
        }
    }
    // When nothing matches a HOST:PORT serial, one connect is tried; on success the search runs
    // again with connectTcp false, so it cannot recurse further.
    if (matches.empty() && connectTcp && target.kind == Target::Kind::kSerial) {
        // A HOST:PORT serial is connected on first use.
        std::string host;
        std::uint16_t port = 0;
        if (ParseTcpSerial(target.serial, &host, &port)) {
            bool connected = false;
            Connect(target.serial, &connected);
            if (connected) return Select(target, needOnline, false);
        }
    }
    Pick pick;
    if (matches.empty()) {
        switch (target.kind) {
            case Target::Kind::kAny:
                pick.error = "no devices/emulators found";
                break;
            case Target::Kind::kUsb:
                pick.error = "no devices found";
                break;
            case Target::Kind::kLocal:
                pick.error = "no emulators found";
                break;
            case Target::Kind::kSerial:
                pick.error = "device '" + target.serial + "' not found";
                break;
            case Target::Kind::kId:
                pick.error = "no device with transport id '" + std::to_string(target.id) + "'";
                break;
        }
        return pick;
    }
    // Two or more matches are refused, whatever their states.
    if (matches.size() > 1) {
        switch (target.kind) {
            case Target::Kind::kUsb:
                pick.error = "more than one USB device";
                break;
            case Target::Kind::kLocal:
                pick.error = "more than one emulator";
                break;
            case Target::Kind::kSerial:
                pick.error = "more than one device with serial " + target.serial;
                break;
            default:
                pick.error = "more than one device/emulator";
                break;
        }
        return pick;
    }
    std::shared_ptr<Transport> t = matches[0];
    // A phone still in its handshake gets a moment: a trusted key answers at once.
    if (!t->Settled()) WaitSettled({t}, options_.handshakeSettleMs);
    std::string state = t->State();
    // Callers that do not need an online phone get the transport in any state.
    if (needOnline && !IsOnlineState(state)) {
        if (state == "unauthorized" && !t->KeyProblem().empty()) {
            // No prompt can come: the user has to mend the key file, not tap the phone.
            pick.error = t->KeyProblem();
        } else if (state == "unauthorized") {
            std::string keys = platform_.Environment("ADB_VENDOR_KEYS");
            pick.error = "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is " +
                         (keys.empty() ? std::string("not set") : keys) +
                         "\nTry 'adb kill-server' if that seems wrong.\n"
                         "Otherwise check for a confirmation dialog on your device.";
        } else if (state == "authorizing") {
            pick.error = "device still authorizing";
        } else {
            pick.error = "device offline";
        }
        return pick;
    }
    pick.transport = t;
    return pick;
}

void HostServer::Track(ClientSocket& client, bool longForm) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++busy_;
    }
    std::string last;
    bool first = true;
    // seen starts as a count that changes_ does not hold, so the first pass always lists.
    std::uint64_t seen = ~std::uint64_t(0);
    std::uint8_t byte[64];
    while (!stopping_) {
        std::uint64_t now;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now = changes_;
        }
        if (now != seen) {
            seen = now;
            std::string list = DeviceList(longForm);
            // The first list goes with OKAY even when it is empty; after that a list is sent only
            // when its text changes, as four hex digits of length and the text.
            if (first || list != last) {
                if (!Send(client, (first ? "OKAY" : "") + Hex4(list.size()) + list)) break;
                first = false;
                last = list;
            }
        }
        // Any byte from the client, or its end, stops the tracker.
        std::size_t got = 0;
        std::string error;
        // Looks for new changes every 200 ms.
        if (client.ReadSome(byte, sizeof byte, &got, 200, &error) != IoStatus::kTimeout) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
}

bool HostServer::WaitForState(ClientSocket& client, const Target& target,
                              const std::string& service) {
    adb::WaitFor wanted;
    if (!ParseWaitFor(service, &wanted)) {
        Send(client, FailReply("unknown host service"));
        return false;
    }
    Target t = target;
    // With a plain "host:" prefix the service's type picks the phones; a prefix such as
    // host-serial: keeps its own target.
    if (t.kind == Target::Kind::kAny) t.kind = wanted.kind;
    // The first OKAY goes out at once and the second when a wanted state is reached.
    if (!Send(client, "OKAY")) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++busy_;
    }
    // A HOST:PORT serial is connected only on the first pass.
    bool connectTcp = true;
    std::uint8_t byte[64];
    bool done = false;
    while (!stopping_ && !done) {
        Pick pick = Select(t, false, connectTcp);
        connectTcp = false;
        for (const std::string& want : wanted.states) {
            if (want == "disconnect") {
                // "disconnect" is reached once no transport matches, but not when several do.
                done = done ||
                       (!pick.transport && pick.error.find("more than one") == std::string::npos);
            } else if (pick.transport) {
                std::string state = pick.transport->State();
                // "any" means any online state; other states must match exactly.
                done = done || (want == "any" ? IsOnlineState(state) : state == want);
            }
        }
        // Several matches with no wanted state reached end the wait with FAIL.
        if (!done && pick.error.find("more than one") != std::string::npos) {
            Send(client, FailReply(pick.error));
            break;
        }
        if (done) {
            Send(client, "OKAY");
            break;
        }
        std::size_t got = 0;
        std::string error;
        // Any byte from the client, or its end, ends the wait.
        if (client.ReadSome(byte, sizeof byte, &got, 100, &error) != IoStatus::kTimeout) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    // The socket always closes after a wait.
    return false;
}

bool HostServer::HandleHost(ClientSocket& client, const HostRequest& request,
                            std::shared_ptr<Transport>* chosen) {
    const std::string& s = request.service;
    const Target& target = request.target;
    // query and fail both return false, so the socket closes after their answer.
    auto query = [&](const std::string& text) {
        Send(client, OkayReply(text));
        return false;
    };
    auto fail = [&](const std::string& text) {
        Send(client, FailReply(text));
        return false;
    };
    // The version goes out as four hex digits inside an OKAY reply.
    if (s == "version") return query(Hex4(std::size_t(kOurServerVersion)));
    if (s == "kill") {
        Send(client, "OKAY");
        // killed_ is set before Stop, so Run reports kKilled.
        killed_ = true;
        Stop();
        return false;
    }
    if (s == "devices" || s == "devices-l") return query(DeviceList(s == "devices-l"));
    if (s == "track-devices" || s == "track-devices-l") {
        Track(client, s == "track-devices-l");
        return false;
    }
    if (s == "host-features") {
        return query(
            "shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb,fixed_push_symlink_timestamp,"
            "abb_exec,remount_shell,push_sync");
    }
    if (s.rfind("connect:", 0) == 0) {
        bool connected = false;
        return query(Connect(s.substr(8), &connected));
    }
    if (s.rfind("disconnect:", 0) == 0) {
        std::string address = s.substr(11);
        // An empty address disconnects every TCP phone and leaves USB ones alone.
        if (address.empty()) {
            std::vector<std::shared_ptr<Transport>> all;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                all = transports_;
            }
            for (auto& t : all) {
                if (t->Usb()) continue;
                t->Kick();
                RemoveTransport(t.get());  // at once, as on unplug
            }
            return query("disconnected everything");
        }
        std::string host;
        std::uint16_t port = 0;
        // Found under the address with ":5555" added when it has no usable port, or else as typed.
        std::string full = ParseTcpSerial(address, &host, &port) ? address : address + ":5555";
        auto t = FindSerial(full);
        if (!t) t = FindSerial(address);
        if (!t) return fail("no such device '" + full + "'");
        t->Kick();
        RemoveTransport(t.get());
        return query("disconnected " + address);
    }
    if (s.rfind("wait-for-", 0) == 0) return WaitForState(client, target, s);

    // Switches: the socket is bound to one phone from here on.
    Target switchTo;
    bool isSwitch = true;
    bool tport = false;
    if (s.rfind("transport:", 0) == 0) {
        switchTo.kind = Target::Kind::kSerial;
        // Everything after "transport:" is the serial, colons and all.
        switchTo.serial = s.substr(10);
    } else if (s == "transport-any") {
    } else if (s == "transport-usb") {
        switchTo.kind = Target::Kind::kUsb;
    } else if (s == "transport-local") {
        switchTo.kind = Target::Kind::kLocal;
    } else if (s.rfind("transport-id:", 0) == 0) {
        std::string digits = s.substr(13);
        // At most 18 digits, so std::stoull cannot overflow.
        if (digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return fail("invalid transport id");
        }
        switchTo.kind = Target::Kind::kId;
        switchTo.id = std::stoull(digits);
    } else if (s.rfind("tport:", 0) == 0) {
        tport = true;
        std::string how = s.substr(6);
        if (how.rfind("serial:", 0) == 0) {
            switchTo.kind = Target::Kind::kSerial;
            switchTo.serial = how.substr(7);
        } else if (how == "usb") {
            switchTo.kind = Target::Kind::kUsb;
        } else if (how == "local") {
            switchTo.kind = Target::Kind::kLocal;
        }
    } else {
        isSwitch = false;
    }
    if (isSwitch) {
        // With a prefix other than host:, the prefix names the phone.
        if (target.kind != Target::Kind::kAny && switchTo.kind == Target::Kind::kAny) {
            switchTo = target;
        }
        Pick pick = Select(switchTo, true, true);
        if (!pick.transport) return fail(pick.error);
        *chosen = pick.transport;
        std::string reply = "OKAY";
        if (tport) {
            std::uint64_t id = pick.transport->Id();
            // The id follows OKAY as 8 little-endian bytes: id 17 gives 0x11 and then seven zero
            // bytes.
            for (int i = 0; i < 8; ++i) reply += char((id >> (8 * i)) & 0xFF);
        }
        // True when the OKAY went out: the socket stays open for a device service on the chosen
        // phone.
        return Send(client, reply);
    }

    // Each of these queries needs exactly one matching phone that is online.
    if (s == "get-state" || s == "get-serialno" || s == "get-devpath" || s == "features") {
        Pick pick = Select(target, true, true);
        if (!pick.transport) return fail(pick.error);
        if (s == "get-state") return query(pick.transport->State());
        if (s == "get-serialno") {
            std::string serial = pick.transport->Serial();
            return query(serial.empty() ? "unknown" : serial);
        }
        if (s == "get-devpath") return query("unknown");
        // The phone's features go back joined by commas, in banner order.
        std::string list;
        for (const std::string& f : pick.transport->PhoneBanner().features) {
            if (!list.empty()) list += ',';
            list += f;
        }
        return query(list);
    }
    return fail("unknown host service");
}

}  // namespace adb
