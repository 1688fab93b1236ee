// The server against in-memory sockets and a small scripted phone (noauth, an echo service,
// a service that streams N bytes, one that refuses). The protocol itself is checked against
// Debian's adb and the simulated phone end to end; here: host answers, relaying, flow
// control, a stalled client beside a busy one, kill and the idle end.
#include "carried/adb/core/host_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <set>
#include <thread>

#include "carried/adb/core/command_line.h"
#include "carried/adb/core/server_client.h"

namespace adb {
namespace {

// One direction of an in-memory socket, shared by both ends: the writer appends to data, the
// reader takes from its front, and the mutex guards every field while cv wakes whichever side
// waits.
struct Pipe {
    std::mutex mutex;
    std::condition_variable cv;
    std::string data;
    bool closed = false;
    // Checked before a write appends, so a single write may carry data past it; only the next
    // write waits.
    std::size_t limit = 1 << 20;  // what a socket buffers before a writer waits
    // Counted down by WriteSome on the writing end; each such write returns kTimeout at once, even
    // with room to spare.
    int timeouts = 0;             // writes that time out first, as to a reader that pauses
};

// Reads from in_ and writes to out_; SocketPair crosses two of them so that each end's out pipe is
// the other end's in pipe.
class MemSocket : public ClientSocket {
  public:
    MemSocket(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    // Destroying an end closes both pipes, so the peer's blocked read returns kClosed; the relay
    // test relies on this when it resets the echo client.
    ~MemSocket() override { Shutdown(); }

    IoStatus ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int timeoutMs,
                      std::string*) override {
        std::unique_lock<std::mutex> lock(in_->mutex);
        // Waits up to timeoutMs for bytes or a close; with neither it reports kTimeout and the
        // caller may try again.
        if (!in_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !in_->data.empty() || in_->closed; })) {
            return IoStatus::kTimeout;
        }
        // Bytes still buffered are handed out even after a close; kClosed comes only once the pipe
        // is empty.
        if (in_->data.empty()) return IoStatus::kClosed;
        *got = std::min(capacity, in_->data.size());
        // Takes at most capacity bytes from the front; the notify wakes a writer that was held
        // back by limit.
        std::copy(in_->data.begin(), in_->data.begin() + std::ptrdiff_t(*got), buffer);
        in_->data.erase(0, *got);
        in_->cv.notify_all();
        return IoStatus::kOk;
    }

    IoStatus WriteSome(const std::uint8_t* data, std::size_t size, std::size_t* sent, int timeoutMs,
                       std::string* error) override {
        std::unique_lock<std::mutex> lock(out_->mutex);
        // Pending timeouts are used up before any wait, which mimics a reader that pauses and
        // makes the server's write wait expire.
        if (out_->timeouts > 0) {
            --out_->timeouts;
            return IoStatus::kTimeout;
        }
        // Waits for room under limit or a close; with neither the write is reported as a timeout
        // and nothing is sent.
        if (!out_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return out_->data.size() < out_->limit || out_->closed; })) {
            return IoStatus::kTimeout;
        }
        // Close is checked after the wait, so a write to a closed pipe fails with "closed" instead
        // of buffering bytes no one will read.
        if (out_->closed) {
            *error = "closed";
            return IoStatus::kClosed;
        }
        // Writes are all or nothing: the whole buffer is appended and reported as sent.
        out_->data.append(reinterpret_cast<const char*>(data), size);
        *sent = size;
        out_->cv.notify_all();
        return IoStatus::kOk;
    }

    // Closes both directions so that blocked reads and writes on either end all return.
    void Shutdown() override {
        for (auto& p : {in_, out_}) {
            std::lock_guard<std::mutex> lock(p->mutex);
            p->closed = true;
            p->cv.notify_all();
        }
    }

    // The pipe this end reads from, which the server writes into; a test sets limit or timeouts
    // here to slow the server's writes to this client.
    Pipe& In() { return *in_; }

  private:
    std::shared_ptr<Pipe> in_, out_;
};

// a carries data from the second end to the first and b the other way: the first end reads a and
// writes b.
std::pair<std::unique_ptr<MemSocket>, std::unique_ptr<MemSocket>> SocketPair() {
    auto a = std::make_shared<Pipe>(), b = std::make_shared<Pipe>();
    return {std::make_unique<MemSocket>(a, b), std::make_unique<MemSocket>(b, a)};
}

Message Make(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string data = {}) {
    return MakeMessage(command, arg0, arg1, base::BytesOf(data));
}

// The phone: answers CNXN at once; services "echo:", "count:N" (N bytes in 4 KiB pieces) and
// anything else refused. As adbd, it sends a stream's next WRTE only after the host's OKAY for
// the last one. Counts the CLSEs it gets.
class FakePhone {
  public:
    // thread_ is the last member declared, so socket_ and the maps are built before Serve starts
    // on it.
    explicit FakePhone(std::unique_ptr<MemSocket> socket)
        : socket_(std::move(socket)), thread_([this] { Serve(); }) {}
    // Shutdown makes the blocked ReadMessage fail, so Serve returns and join can finish.
    ~FakePhone() {
        socket_->Shutdown();
        thread_.join();
    }
    std::atomic<int> closes{0};

  private:
    void Serve() {
        StreamPacketChannel channel(*socket_);
        // The phone's own stream ids start at 100, which keeps them apart from the ids the host
        // picks.
        std::uint32_t next = 100;
        while (true) {
            Message m;
            std::string error;
            // A 100 ms timeout just loops again; any other failure, including the close from the
            // destructor, ends the thread.
            IoStatus s = channel.ReadMessage(&m, kMaxPayload, 100, &error);
            if (s == IoStatus::kTimeout) continue;
            if (s != IoStatus::kOk) return;
            std::string text(m.payload.begin(), m.payload.end());
            if (m.command == kCnxn) {
                // The banner gives the model the server lists as "model:Fake_Phone" and the
                // features that host-transport-id:1:features returns as "shell_v2".
                channel.WriteMessage(Make(kCnxn, kVersionSkipChecksum, 4096,
                                          "device::ro.product.model=Fake Phone;features=shell_v2"),
                                     &error);
            } else if (m.command == kOpen) {
                // host_ maps each local id to the host's id (OPEN's arg0), which is needed to
                // address every WRTE and CLSE sent back.
                std::uint32_t id = next++;
                host_[id] = m.arg0;
                // rfind with position 0 tests only for the prefix.
                if (text.rfind("echo:", 0) == 0) {
                    channel.WriteMessage(Make(kOkay, id, m.arg0), &error);
                } else if (text.rfind("count:", 0) == 0) {
                    left_[id] = std::stoul(text.substr(6));
                    // The OKAY accepting the stream goes first, then the first piece; each later
                    // piece waits for the host's OKAY.
                    channel.WriteMessage(Make(kOkay, id, m.arg0), &error);
                    SendCount(channel, id);
                } else {
                    // A refusal is a CLSE with local id 0; the server turns it into
                    // "FAIL0006closed" for the client.
                    channel.WriteMessage(Make(kClse, 0, m.arg0), &error);
                }
            } else if (m.command == kWrte) {
                // Every WRTE is acknowledged at once, and its payload is queued; an echo starts
                // only when no echo WRTE of this stream still waits for an OKAY.
                channel.WriteMessage(Make(kOkay, m.arg1, m.arg0), &error);
                echoes_[m.arg1].push_back(text);
                if (!echoing_.count(m.arg1)) SendEcho(channel, m.arg1);
            } else if (m.command == kOkay && left_.count(m.arg1)) {
                SendCount(channel, m.arg1);
            } else if (m.command == kOkay && echoing_.count(m.arg1)) {
                echoing_.erase(m.arg1);
                SendEcho(channel, m.arg1);
            } else if (m.command == kClse) {
                // Counted so that a test can see the server close a phone stream after its client
                // left.
                ++closes;
            }
        }
    }

    // Sends one queued piece and marks the stream as waiting; with nothing queued it leaves
    // echoing_ clear, so the next WRTE starts sending again.
    void SendEcho(StreamPacketChannel& channel, std::uint32_t id) {
        std::deque<std::string>& queued = echoes_[id];
        if (queued.empty()) return;
        std::string error;
        channel.WriteMessage(Make(kWrte, id, host_[id], queued.front()), &error);
        queued.pop_front();
        echoing_.insert(id);
    }

    // count:10000 goes out as 4096, 4096 and 1808 bytes, then a CLSE after the third OKAY; count:0
    // sends the CLSE right after the accepting OKAY.
    void SendCount(StreamPacketChannel& channel, std::uint32_t id) {
        std::string error;
        std::size_t& left = left_[id];
        if (left == 0) {
            channel.WriteMessage(Make(kClse, id, host_[id]), &error);
            // Erasing the entry sends any later OKAY for this id past the count branch.
            left_.erase(id);
            return;
        }
        std::size_t n = std::min<std::size_t>(left, 4096);
        left -= n;
        channel.WriteMessage(Make(kWrte, id, host_[id], std::string(n, 'x')), &error);
    }

    std::unique_ptr<MemSocket> socket_;
    std::map<std::uint32_t, std::size_t> left_;
    std::map<std::uint32_t, std::uint32_t> host_;
    std::map<std::uint32_t, std::deque<std::string>> echoes_;  // not yet sent back
    std::set<std::uint32_t> echoing_;                          // a WRTE waits for the host's OKAY
    std::thread thread_;
};

// A USB phone whose pipes carry transfers to a FakePhone: a write is sent as it is; a read
// gives one header, then that header's payload, as a phone's bulk IN endpoint does.
class PipeUsbPhone : public UsbPhone, public UsbPipes {
  public:
    PipeUsbPhone(std::string serial, std::unique_ptr<MemSocket> socket)
        : serial_(std::move(serial)), socket_(std::move(socket)) {}
    const std::string& Serial() const override { return serial_; }
    UsbPipes& Pipes() override { return *this; }
    bool WriteTransfer(const std::uint8_t* data, std::size_t size, int,
                       std::string* error) override {
        // A zero-length transfer succeeds without touching the socket.
        return size == 0 ||
               WriteAll(*socket_, data, size, kSocketWriteWaitMs, error) == IoStatus::kOk;
    }
    IoStatus ReadTransfer(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                          int timeoutMs, std::string* error) override {
        // In the middle of a payload a read asks for what is left of it, cut to capacity;
        // otherwise it asks for exactly one header.
        std::size_t want = payloadLeft_ ? std::min(payloadLeft_, capacity) : kHeaderSize;
        std::size_t done = 0;
        // Loops until the whole amount has come, so a header is never split across two transfers.
        while (done < want) {
            std::size_t n = 0;
            IoStatus s = socket_->ReadSome(buffer + done, want - done, &n, timeoutMs, error);
            if (s != IoStatus::kOk) return s;
            done += n;
        }
        if (payloadLeft_) {
            payloadLeft_ -= done;
        } else {
            // After a header, the payload length is read low byte first from bytes 12 to 15; with
            // a length of 0 the next read is another header.
            payloadLeft_ = std::size_t(buffer[12]) | std::size_t(buffer[13]) << 8 |
                           std::size_t(buffer[14]) << 16 | std::size_t(buffer[15]) << 24;
        }
        *got = done;
        return IoStatus::kOk;
    }
    std::size_t WriteMaxPacketSize() const override { return 512; }
    std::size_t ReadMaxPacketSize() const override { return 512; }

  private:
    std::string serial_;
    std::unique_ptr<MemSocket> socket_;
    std::size_t payloadLeft_ = 0;
};

class FakeServerPlatform : public ServerPlatform {
  public:
    // USB interfaces present now; opening one starts a phone behind it.
    std::vector<std::string> usbNames;
    std::atomic<int> usbOpens{0};

    // Hands out the server ends that Dial queued, waiting up to timeoutMs for one.
    std::unique_ptr<ClientSocket> Accept(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !incoming_.empty(); })) {
            return nullptr;
        }
        auto s = std::move(incoming_.front());
        incoming_.pop_front();
        return s;
    }
    std::unique_ptr<ClientSocket> ConnectTcp(const std::string& host, std::uint16_t, int,
                                             std::string* error) override {
        // Only host "phone" is reachable; the error text reappears in the server's connect reply.
        if (host != "phone") {
            *error = "Connection refused";
            return nullptr;
        }
        auto [ours, theirs] = SocketPair();
        std::lock_guard<std::mutex> lock(mutex_);
        // Each connection starts its own FakePhone; phones[0] in the relay test is the one from
        // the first connect.
        phones.push_back(std::make_unique<FakePhone>(std::move(theirs)));
        return std::move(ours);
    }
    std::vector<std::string> UsbInterfaces() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return usbNames;
    }
    std::unique_ptr<UsbPhone> OpenUsb(const std::string& name) override {
        // Counts every attempt, failed ones included, which is what the polling test checks.
        ++usbOpens;
        // Names that start with "fastboot" fail to open, standing for an interface that is not
        // ADB.
        if (name.rfind("fastboot", 0) == 0) return nullptr;  // not an ADB interface
        auto [ours, theirs] = SocketPair();
        std::lock_guard<std::mutex> lock(mutex_);
        phones.push_back(std::make_unique<FakePhone>(std::move(theirs)));
        // The serial becomes "USB-" plus the interface name, as the device list shows it.
        return std::make_unique<PipeUsbPhone>("USB-" + name, std::move(ours));
    }
    // Locked because the server's USB poll reads the names through UsbInterfaces on its own
    // thread.
    void SetUsb(std::vector<std::string> names) {
        std::lock_guard<std::mutex> lock(mutex_);
        usbNames = std::move(names);
    }
    Authenticator& Keys() override { return keys_; }
    std::string Environment(const char*) override { return ""; }
    void Log(std::string_view) override {}

    // A client connection to the server.
    std::unique_ptr<MemSocket> Dial() {
        auto [client, server] = SocketPair();
        std::lock_guard<std::mutex> lock(mutex_);
        incoming_.push_back(std::move(server));
        cv_.notify_all();
        return std::move(client);
    }

    std::vector<std::unique_ptr<FakePhone>> phones;

  private:
    // No keys and no signing; the fake phone answers CNXN directly and never sends AUTH, so
    // nothing asks for either.
    class NoKeys : public Authenticator {
        std::size_t KeyCount() override { return 0; }
        bool SignToken(std::size_t, const base::ByteBuffer&, base::ByteBuffer*,
                       std::string*) override {
            return false;
        }
        std::string PublicKeyText() override { return ""; }
    } keys_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<ClientSocket>> incoming_;
};

// Everything a client gets until the server closes, `until` bytes have come or `ms` passed. The
// bound is only a backstop for a server that went wrong: a busy machine (sanitizers, Wine, other
// suites at once) may take seconds for what usually takes milliseconds.
std::string ReadAll(MemSocket& s, std::size_t until = std::string::npos, int ms = 30000) {
    std::string out;
    std::uint8_t buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Stops at `until` bytes, at the deadline or at a close; the 100 ms reads keep the deadline
    // checked, and timeouts just loop.
    while (out.size() < until && std::chrono::steady_clock::now() < deadline) {
        std::size_t got = 0;
        std::string error;
        IoStatus r = s.ReadSome(buffer, sizeof buffer, &got, 100, &error);
        if (r == IoStatus::kClosed) break;
        if (r == IoStatus::kOk) out.append(reinterpret_cast<char*>(buffer), got);
    }
    return out;
}

// "OKAY"/"FAIL", 4 hex digits of length, the text.
std::string Reply(const char* kind, std::string_view text) {
    char hex[5];
    // The length is four lowercase hex digits: "phone:5555\tdevice\n" is 18 bytes, so "0012"; with
    // an empty kind this gives a bare tracker frame.
    std::snprintf(hex, sizeof hex, "%04zx", text.size());
    return kind + std::string(hex) + std::string(text);
}

std::string Ask(FakeServerPlatform& p, std::string_view request) {
    // A fresh connection per request, read until the server closes it.
    auto s = p.Dial();
    std::string framed = FormatServerRequest(request);
    std::string error;
    WriteAll(*s, reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size(),
             kSocketWriteWaitMs, &error);
    return ReadAll(*s);
}

void Send(MemSocket& s, std::string_view bytes) {
    std::string error;
    WriteAll(s, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
             kSocketWriteWaitMs, &error);
}

class HostServerTest : public ::testing::Test {
  protected:
    void Start(ServerOptions options = {}) {
        server_ = std::make_unique<HostServer>(platform_, options);
        // Run goes on its own thread and writes end_ there; tests read end_ only after joining.
        thread_ = std::thread([this] { end_ = server_->Run(); });
    }
    void TearDown() override {
        // After a kill the thread is already joined, so joinable is false and only Stop runs.
        if (server_) server_->Stop();
        if (thread_.joinable()) thread_.join();
    }

    FakeServerPlatform platform_;
    std::unique_ptr<HostServer> server_;
    std::thread thread_;
    HostServer::End end_ = HostServer::End::kStopped;
};

TEST_F(HostServerTest, HostServicesAnswerAsGooglesServerDoes) {
    Start();
    // kOurServerVersion 1041 is 0x411, sent as the four hex digits "0411".
    EXPECT_EQ(Ask(platform_, "host:version"), "OKAY0004" + std::string("0411"));
    EXPECT_EQ(Ask(platform_, "host:devices"), "OKAY0000");
    EXPECT_EQ(Ask(platform_, "host:get-state"), Reply("FAIL", "no devices/emulators found"));
    EXPECT_EQ(Ask(platform_, "host-usb:get-state"), Reply("FAIL", "no devices found"));
    EXPECT_EQ(Ask(platform_, "host:transport-any"), Reply("FAIL", "no devices/emulators found"));
    EXPECT_EQ(Ask(platform_, "host:nonsense"), Reply("FAIL", "unknown host service"));
    EXPECT_EQ(Ask(platform_, "shell:ls"), Reply("FAIL", "device offline (no transport)"));
    // A failed connect is still answered with OKAY; the failure is in the text.
    EXPECT_EQ(Ask(platform_, "host:connect:nowhere:5555"),
              Reply("OKAY", "failed to connect to 'nowhere:5555': Connection refused"));
    EXPECT_EQ(Ask(platform_, "host:connect:phone:5555"), Reply("OKAY", "connected to phone:5555"));
    // Without a port, 5555 is assumed, so this names the phone already connected.
    EXPECT_EQ(Ask(platform_, "host:connect:phone"),
              Reply("OKAY", "already connected to phone:5555"));
    EXPECT_EQ(Ask(platform_, "host:devices"), Reply("OKAY", "phone:5555\tdevice\n"));
    EXPECT_EQ(Ask(platform_, "host:devices-l"),
              Reply("OKAY", "phone:5555             device model:Fake_Phone transport_id:1\n"));
    EXPECT_EQ(Ask(platform_, "host-serial:phone:5555:get-state"), Reply("OKAY", "device"));
    EXPECT_EQ(Ask(platform_, "host:get-serialno"), Reply("OKAY", "phone:5555"));
    EXPECT_EQ(Ask(platform_, "host-transport-id:1:features"), Reply("OKAY", "shell_v2"));
    {
        auto s = platform_.Dial();
        Send(*s, FormatServerRequest("host:tport:any"));
        // OKAY followed by eight bytes holding id 1, low byte first; the server keeps the socket,
        // so the read stops at 12 bytes.
        EXPECT_EQ(ReadAll(*s, 12), std::string("OKAY\x01\0\0\0\0\0\0\0", 12));
    }
    EXPECT_EQ(Ask(platform_, "host:disconnect:phone:5555"),
              Reply("OKAY", "disconnected phone:5555"));
    // The second disconnect finds no transport under that serial.
    EXPECT_EQ(Ask(platform_, "host:disconnect:phone:5555"),
              Reply("FAIL", "no such device 'phone:5555'"));
    // A HOST:PORT serial is connected on first use.
    EXPECT_EQ(Ask(platform_, "host-serial:phone:7000:get-state"), Reply("OKAY", "device"));
}

TEST_F(HostServerTest, StreamsRelayBothWaysAndASlowClientHoldsBackOnlyItself) {
    Start();
    ASSERT_EQ(Ask(platform_, "host:connect:phone:5555"), Reply("OKAY", "connected to phone:5555"));

    // A client that asks for 8 MiB and then does not read.
    auto stalled = platform_.Dial();
    // The server's writes to this client wait once 64 KiB sit unread.
    stalled->In().limit = 1 << 16;  // it buffers only a little
    Send(*stalled,
         FormatServerRequest("host:transport-any") + FormatServerRequest("count:8388608"));
    // Two OKAYs: one for the transport and one for the stream; more bytes may follow in the same
    // read, and they are kept in `first`.
    std::string first = ReadAll(*stalled, 8);
    ASSERT_EQ(first.substr(0, 8), "OKAYOKAY");

    // Meanwhile another stream on the same phone completes, in both directions.
    auto echo = platform_.Dial();
    Send(*echo, FormatServerRequest("host:transport:phone:5555") + FormatServerRequest("echo:"));
    ASSERT_EQ(ReadAll(*echo, 8), "OKAYOKAY");
    std::string big(100000, 'e');
    Send(*echo, big);
    // 100000 bytes go through the phone and back while the stalled stream on the same phone stays
    // blocked.
    EXPECT_EQ(ReadAll(*echo, big.size()), big);

    auto count = platform_.Dial();
    Send(*count, FormatServerRequest("host:transport-any") + FormatServerRequest("count:300000"));
    std::string got = ReadAll(*count);
    // The read ends only when the server closes the client after the phone's CLSE.
    EXPECT_EQ(got, "OKAYOKAY" + std::string(300000, 'x'));  // then the phone's close ends it

    // A stream the phone accepts and closes at once (as for reboot: OKAY, then CLSE) is
    // accepted, however quickly the close follows.
    for (int i = 0; i < 50; ++i) {
        auto quick = platform_.Dial();
        Send(*quick, FormatServerRequest("host:transport-any") + FormatServerRequest("count:0"));
        ASSERT_EQ(ReadAll(*quick), "OKAYOKAY") << i;
    }

    auto refused = platform_.Dial();
    Send(*refused, FormatServerRequest("host:transport-any") + FormatServerRequest("nope:"));
    // OKAY for the transport, then the refusal as FAIL with the text "closed".
    EXPECT_EQ(ReadAll(*refused), "OKAYFAIL0006closed");

    // The client that left: its stream is closed on the phone.
    int before = platform_.phones[0]->closes;
    echo.reset();
    // Polls for up to 50 × 20 ms for the server to pass the client's close on to the phone.
    for (int i = 0; i < 50 && platform_.phones[0]->closes == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(platform_.phones[0]->closes, before);

    // The client that paused for longer than a write waits (a pager) still gets every byte.
    stalled->In().timeouts = 3;
    std::string rest = first.substr(8);
    rest += ReadAll(*stalled, 8388608 - rest.size());
    EXPECT_EQ(rest.size(), 8388608u);
    EXPECT_EQ(rest.find_first_not_of('x'), std::string::npos);
}

TEST_F(HostServerTest, TrackerGetsAFrameAtOnceAndOnEveryChange) {
    Start();
    auto tracker = platform_.Dial();
    Send(*tracker, FormatServerRequest("host:track-devices"));
    // The first frame comes at once and is empty while no phone is known.
    EXPECT_EQ(ReadAll(*tracker, 8), "OKAY0000");
    ASSERT_EQ(Ask(platform_, "host:connect:phone:5555"), Reply("OKAY", "connected to phone:5555"));
    std::string frame = Reply("", "phone:5555\tdevice\n");
    // Earlier frames may arrive before the one listing the connected phone, so only the last frame
    // is compared.
    std::string frames = ReadAll(*tracker, frame.size(), 3000);
    ASSERT_GE(frames.size(), frame.size());
    EXPECT_EQ(frames.substr(frames.size() - frame.size()), frame);
}

TEST_F(HostServerTest, BadRequestsAreClosedAndTheServerGoesOn) {
    ServerOptions options;
    // Short, so a request that never completes is dropped within the test.
    options.requestMs = 300;
    Start(options);
    // A zero length, non-hex digits and control bytes in the length; each connection is closed
    // with no reply.
    for (std::string raw : {std::string("0000"), std::string("zzzz"), std::string("00\x01\x02")}) {
        auto s = platform_.Dial();
        Send(*s, raw);
        EXPECT_EQ(ReadAll(*s), "") << raw;
    }
    auto half = platform_.Dial();
    // Claims 0x100 bytes but sends five; other clients must still be served while this one waits
    // out requestMs.
    Send(*half, "0100host:");
    EXPECT_EQ(Ask(platform_, "host:version"), Reply("OKAY", "0411"));
    EXPECT_EQ(ReadAll(*half, std::string::npos, 3000), "");
    // The rest of a segment is the next request, not lost.
    auto two = platform_.Dial();
    // After the failed transport the connection ends, so the read holds the one FAIL and no
    // version reply.
    Send(*two, FormatServerRequest("host:transport-any") + FormatServerRequest("host:version"));
    EXPECT_EQ(ReadAll(*two), Reply("FAIL", "no devices/emulators found"));
}

TEST_F(HostServerTest, UsbPhonesAreFoundByPollingAndDroppedOnUnplug) {
    platform_.SetUsb({"one", "fastboot1"});
    ServerOptions options;
    // Polls every 100 ms so that plugging and unplugging show up within the test's loops.
    options.usbPollMs = 100;
    Start(options);
    // The first scan happens before the first client is served.
    EXPECT_EQ(Ask(platform_, "host:devices"), Reply("OKAY", "USB-one\tdevice\n"));
    platform_.SetUsb({"one", "fastboot1", "two"});
    std::string list;
    // Up to 50 tries of 20 ms plus a request each, until the next scan has added the new phone.
    for (int i = 0; i < 50 && list.find("USB-two\tdevice") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        list = Ask(platform_, "host:devices");
    }
    EXPECT_EQ(list, Reply("OKAY", "USB-one\tdevice\nUSB-two\tdevice\n"));
    // A USB phone serves streams like any other (header and payload as separate transfers).
    auto count = platform_.Dial();
    Send(*count,
         FormatServerRequest("host:transport:USB-two") + FormatServerRequest("count:10000"));
    EXPECT_EQ(ReadAll(*count), "OKAYOKAY" + std::string(10000, 'x'));
    platform_.SetUsb({"two", "fastboot1"});
    // Waits for a scan to notice that "one" has gone.
    for (int i = 0; i < 50 && list.find("USB-one") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        list = Ask(platform_, "host:devices");
    }
    EXPECT_EQ(list, Reply("OKAY", "USB-two\tdevice\n"));
    // Held interfaces are never opened again, and one that is not ADB only once in a while.
    EXPECT_EQ(platform_.usbOpens, 3);
}

TEST_F(HostServerTest, KillAndIdleEndTheServer) {
    Start();
    // The kill reply is a bare OKAY, with no length or text.
    EXPECT_EQ(Ask(platform_, "host:kill"), "OKAY");
    thread_.join();
    EXPECT_EQ(end_, HostServer::End::kKilled);

    ServerOptions options;
    // Run is called on the test thread and must end by itself after 300 ms with no clients; the 5
    // s bound is only a backstop.
    options.idleExitMs = 300;
    server_ = std::make_unique<HostServer>(platform_, options);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->Run(), HostServer::End::kIdle);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace adb
