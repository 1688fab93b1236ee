#pragma once
// The adb server: it owns every phone (USB phones found by polling, TCP phones connected on
// request), keeps one connection and its authorisation per phone for as long as it runs, and
// answers clients on the smart-socket protocol: host services itself, device services relayed
// as streams over the phone's connection, many at once, with the protocol's flow control.
//
// Everything here is portable; the platform gives sockets, USB phones and keys.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "carried/adb/core/channel.h"
#include "carried/adb/core/connection.h"
#include "carried/adb/core/host_request.h"

namespace adb {

class UsbPhone;

// A socket that another thread can end: a blocked read then returns kClosed at once.
class ClientSocket : public ByteStream {
  public:
    virtual void Shutdown() = 0;
};

class ServerPlatform {
  public:
    virtual ~ServerPlatform() = default;
    // The next client on the listening socket, or nullptr when none came within timeoutMs.
    virtual std::unique_ptr<ClientSocket> Accept(int timeoutMs) = 0;
    // Closes the listening socket: called first when the server ends, so that the port is free
    // by the time the client that stopped it goes on.
    virtual void StopListening() {}
    // A phone over TCP; nullptr with *error when it cannot be reached.
    virtual std::unique_ptr<ClientSocket> ConnectTcp(const std::string& host, std::uint16_t port,
                                                     int timeoutMs, std::string* error) = 0;
    // Names of the ADB interfaces on USB now (nothing is opened to find them).
    virtual std::vector<std::string> UsbInterfaces() = 0;
    // Opens one of them; nullptr when it cannot be opened (or is not an ADB interface).
    virtual std::unique_ptr<UsbPhone> OpenUsb(const std::string& name) = 0;
    // Called from several threads, one at a time (the server serialises the calls).
    virtual Authenticator& Keys() = 0;
    virtual std::string Environment(const char* name) = 0;
    virtual void Log(std::string_view line) = 0;
};

// Above every version a released adb server has used (41 since 2019): Google's clients find it
// foreign and replace it with their own server, libraries that need 41 or more accept it.
inline constexpr int kOurServerVersion = 1041;

struct ServerOptions {
    int idleExitMs = 10 * 60 * 1000;
    int usbPollMs = 1000;
    // Right after start: how long clients wait for the first USB scan and the handshakes.
    int startupSettleMs = 3000;
    // How long a request waits for a phone's handshake (a trusted key answers in well under it).
    int handshakeSettleMs = 5000;
    int tcpConnectMs = 10000;
    // How long a client may take to send a whole request.
    int requestMs = 10000;
    // How long the phone may take to accept or refuse a stream.
    int openMs = 15000;
    std::size_t maxClients = 200;
};

class Transport;

class HostServer {
  public:
    HostServer(ServerPlatform& platform, ServerOptions options = {});
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    enum class End { kKilled, kIdle, kStopped };
    // Serves until host:kill, ten idle minutes, or Stop(); every thread has ended on return.
    End Run();
    void Stop();

    // For the platform's ready signal: true once the first USB scan and handshakes settled.
    bool Ready() const { return ready_.load(); }

  private:
    friend class Transport;
    struct Pick {
        std::shared_ptr<Transport> transport;
        std::string error;
    };

    void ServeClient(std::unique_ptr<ClientSocket> client);
    // False when the client's socket is done with (closed, relayed, or the server is ending).
    bool HandleHost(ClientSocket& client, const HostRequest& request,
                    std::shared_ptr<Transport>* chosen);
    void PollUsb();
    void UsbLoop();
    std::string DeviceList(bool longForm);
    Pick Select(const Target& target, bool needOnline, bool connectTcp);
    std::shared_ptr<Transport> FindSerial(const std::string& serial);
    std::string Connect(const std::string& address, bool* connected);
    std::shared_ptr<Transport> AddTransport(std::string serial, std::string usbName,
                                            std::unique_ptr<class PhoneChannel> channel);
    void RemoveTransport(const Transport* t);
    void Changed();
    void WaitSettled(const std::vector<std::shared_ptr<Transport>>& list, int ms);
    void Track(ClientSocket& client, bool longForm);
    bool WaitForState(ClientSocket& client, const Target& target, const std::string& service);
    void Touch();
    // Runs `fn` on a worker thread; see Work.
    void Spawn(std::function<void()> fn);
    void Work();

    ServerPlatform& platform_;
    ServerOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> killed_{false};
    std::atomic<bool> ready_{false};

    std::mutex mutex_;  // transports_, changes_, clients_, counters
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Transport>> transports_;
    std::vector<ClientSocket*> clients_;
    std::uint64_t changes_ = 0;
    std::uint64_t nextId_ = 1;
    int threads_ = 0;  // workers alive
    int idleWorkers_ = 0;
    std::deque<std::function<void()>> work_;
    std::condition_variable workReady_;
    int busy_ = 0;  // open streams, trackers and waiters: the server is not idle while any runs
    std::int64_t lastActivityMs_ = 0;

    // Only the USB poll touches it: interfaces that did not open, and when.
    std::map<std::string, std::int64_t> failedUsb_;

    std::mutex keysMutex_;
    std::mutex connectMutex_;
};

// "OKAY" + hex4 + text, and "FAIL" + hex4 + text (the text cut at 0xFFFF bytes).
std::string OkayReply(std::string_view text);
std::string FailReply(std::string_view text);

}  // namespace adb
