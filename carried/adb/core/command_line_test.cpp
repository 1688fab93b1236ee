/*
 * Tests RunAdbCommand and ParseTcpSerial by running command lines against FakePlatform, whose TCP
 * connections replay per-port lists of byte pieces and whose USB phones replay queued ADB
 * messages. Each test fills in the fake's environment, server answers, phone scripts or USB list,
 * runs one command, then checks stdout, stderr, the exit code and the bytes written to each
 * connection. A port's answers are handed out one per connection, in order, so each answers vector
 * follows the order of the requests the command makes. Written(i) counts connections in the order
 * they were opened, across all ports.
 */
#include "carried/adb/core/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "carried/adb/core/host_server.h"
#include "carried/adb/core/server_client.h"
#include "carried/adb/core/shell_protocol.h"
#include "carried/adb/core/test_fakes.h"

namespace adb {
namespace {

using testing::FakeByteStream;
using testing::FakeUsbPipes;
using testing::Msg;

// kV2Banner lists the shell_v2 feature, so a shell picks the v2 service with separate streams and
// an exit code; kOldBanner lists none, so the legacy shell: service is used, as
// ShellOverTcpV2AndLegacy checks.
const std::string kV2Banner = "device::ro.product.name=sim;ro.product.model=Sim;features=shell_v2";
const std::string kOldBanner = "device::ro.product.name=old;ro.product.model=Old;";

// Wire bytes of one message as a string, so it can be queued as one piece of a fake stream.
std::string Bytes(const Message& m) {
    base::ByteBuffer b = EncodeMessage(m);
    return std::string(b.begin(), b.end());
}

// Wire bytes of one shell-protocol packet, used both for what a phone sends and for comparing what
// the command wrote.
std::string ShellPacket(ShellPacketId id, const std::string& data) {
    base::ByteBuffer b = EncodeShellPacket(id, data);
    return std::string(b.begin(), b.end());
}

// What a phone that asks for no key sends over its whole life for one shell command (its
// answers do not depend on what we send, so they can be laid out in advance).
std::vector<Message> PhoneScript(const std::string& banner, const std::string& streamData) {
    // The handshake answer and the stream's OKAY come first; every reply names stream ids 9 and 1.
    std::vector<Message> m = {Msg(kCnxn, kVersionSkipChecksum, 4096, banner), Msg(kOkay, 9, 1)};
    // An empty streamData adds no WRTE, so the stream is opened and closed with no output at all.
    if (!streamData.empty()) m.push_back(Msg(kWrte, 9, 1, streamData));
    m.push_back(Msg(kClse, 9, 1));
    return m;
}

class FakeUsbPhone : public UsbPhone {
  public:
    // The whole script is queued when the phone is built, and OpenUsbPhones builds new phones on
    // each call.
    FakeUsbPhone(std::string serial, const std::vector<Message>& script) : serial_(serial) {
        for (const Message& m : script) pipes_.QueueMessage(m);
    }
    const std::string& Serial() const override { return serial_; }
    UsbPipes& Pipes() override { return pipes_; }

  private:
    std::string serial_;
    FakeUsbPipes pipes_;
};

// Offers zero keys and every signing fails, so a phone that sends AUTH can never be satisfied.
class NoKeys : public Authenticator {
  public:
    std::size_t KeyCount() override { return 0; }
    bool SignToken(std::size_t, const base::ByteBuffer&, base::ByteBuffer*, std::string*) override {
        return false;
    }
    std::string PublicKeyText() override { return ""; }
};

class FakePlatform : public Platform {
  public:
    std::map<std::string, std::string> env;
    // Per port, the streams handed out to successive connections.
    std::map<std::uint16_t, std::vector<std::vector<std::string>>> answers;
    // One entry per connection made; BadCommandLines relies only on this staying empty.
    std::vector<std::pair<std::uint16_t, FakeByteStream*>> opened;
    std::vector<std::vector<Message>> usbScripts;
    std::vector<std::string> usbSerials;
    std::string out, err;
    NoKeys keys;

    std::string Environment(const char* name) override {
        auto it = env.find(name);
        return it == env.end() ? "" : it->second;
    }
    std::unique_ptr<ByteStream> ConnectTcp(const std::string&, std::uint16_t port, int,
                                           std::string* error) override {
        auto it = answers.find(port);
        // A port with no answers, or none left, refuses; so leaving kServer unset models no server
        // running.
        if (it == answers.end() || it->second.empty()) {
            *error = "connection refused";
            return nullptr;
        }
        auto s = std::make_unique<FakeByteStream>();
        // Each piece is kept separate, so a reply can be split across reads, as the fail lambda
        // below does.
        s->pieces.assign(it->second.front().begin(), it->second.front().end());
        it->second.erase(it->second.begin());
        opened.emplace_back(port, s.get());
        streams_.push_back(s.get());
        // Keeper takes ownership and logs writes into written_, so Written(i) still works after
        // the command has closed the stream.
        return std::unique_ptr<ByteStream>(new Keeper(std::move(s), written_));
    }
    std::vector<std::unique_ptr<UsbPhone>> OpenUsbPhones() override {
        std::vector<std::unique_ptr<UsbPhone>> phones;
        // usbSerials is indexed in parallel with usbScripts and must be at least as long.
        for (std::size_t i = 0; i < usbScripts.size(); ++i) {
            phones.push_back(std::make_unique<FakeUsbPhone>(usbSerials[i], usbScripts[i]));
        }
        return phones;
    }
    // Told to the key files' warning sink when the keys are first asked for.
    std::string keyWarning;
    Authenticator& Keys(std::function<void(std::string_view)> warn) override {
        // std::exchange empties keyWarning, so the warning is told at most once, on the first Keys
        // call.
        if (!keyWarning.empty()) warn(std::exchange(keyWarning, ""));
        return keys;
    }
    void WriteOut(std::string_view t) override { out += t; }
    void WriteErr(std::string_view t) override { err += t; }
    std::string ProgramPath() override { return "C:\\t\\adb.exe"; }

    // Everything written to connection i, kept after the connection is closed.
    const std::string& Written(std::size_t i) { return written_[i]; }

    // Turns each message into its own piece and queues them as one more connection on that port.
    void Phone(std::uint16_t port, const std::vector<Message>& script) {
        std::vector<std::string> pieces;
        for (const Message& m : script) pieces.push_back(Bytes(m));
        answers[port].push_back(pieces);
    }

  private:
    // Wraps a stream so that what was written to it survives its closing.
    class Keeper : public ByteStream {
      public:
        // index_ is taken before emplace_back, so each Keeper's slot is the next index and
        // written_ grows in the order connections open.
        Keeper(std::unique_ptr<FakeByteStream> s, std::vector<std::string>& log)
            : s_(std::move(s)), log_(log), index_(log.size()) {
            log_.emplace_back();
        }
        IoStatus ReadSome(std::uint8_t* b, std::size_t c, std::size_t* g, int t,
                          std::string* e) override {
            return s_->ReadSome(b, c, g, t, e);
        }
        IoStatus WriteSome(const std::uint8_t* d, std::size_t n, std::size_t* sent, int t,
                           std::string* e) override {
            IoStatus status = s_->WriteSome(d, n, sent, t, e);
            // Only the bytes actually sent on kOk are logged, so a partial write logs just its
            // *sent part.
            if (status == IoStatus::kOk)
                log_[index_].append(reinterpret_cast<const char*>(d), *sent);
            return status;
        }

      private:
        std::unique_ptr<FakeByteStream> s_;
        // A reference to the platform's vector plus an index rather than a pointer into it,
        // because later emplace_back calls may reallocate; the platform must outlive the stream.
        std::vector<std::string>& log_;
        std::size_t index_;
    };
    std::vector<FakeByteStream*> streams_;
    std::vector<std::string> written_;
};

constexpr std::uint16_t kServer = 5037;
constexpr std::uint16_t kPhonePort = 15555;

// Runs with default Timeouts.
int RunAdb(FakePlatform& p, std::vector<std::string> args) {
    return RunAdbCommand(args, p);
}

// get-state prints a state word on every route; only "device" gives exit code 0.
TEST(CommandLineTest, GetStateWordOnEveryRoute) {
    const std::string unauthorizedText =
        "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb "
        "kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your "
        "device.";
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> setup;
        std::string out;
        int code;
    };
    // Splits the FAIL reply after its four-byte status, so the reader has to join two reads.
    auto fail = [](const std::string& reason) {  // the status and the rest in two reads
        std::string reply = FailReply(reason);
        return std::vector<std::string>{reply.substr(0, 4), reply.substr(4)};
    };
    // Server answers such as "OKAY0006device" carry four hex digits giving the length of the word
    // after them.
    const Case cases[] = {
        {"nothing anywhere", [](FakePlatform&) {}, "unknown\r\n", 1},
        {"server has the phone", [](FakePlatform& p) { p.answers[kServer] = {{"OKAY0006device"}}; },
         "device\r\n", 0},
        {"server: recovery", [](FakePlatform& p) { p.answers[kServer] = {{"OKAY0008recovery"}}; },
         "recovery\r\n", 1},
        {"server: odd state", [](FakePlatform& p) { p.answers[kServer] = {{"OKAY0004host"}}; },
         "unknown\r\n", 1},
        // Older servers answer OKAY with "unknown", "offline" or "unauthorized".
        {"old server has none, USB has one",
         [](FakePlatform& p) {
             // An old server's OKAY "unknown" counts as no phone there, so the USB phone is tried
             // and answers device.
             p.answers[kServer] = {{"OKAY0007unknown"}};
             p.usbScripts = {PhoneScript(kV2Banner, "")};
             p.usbSerials = {"ABC123"};
         },
         "device\r\n", 0},
        {"old server: offline",
         [](FakePlatform& p) {
             // Unlike "unknown", an old server's "offline" does not send the command on to USB,
             // though a phone waits there.
             p.answers[kServer] = {{"OKAY0007offline"}};
             p.usbScripts = {PhoneScript(kV2Banner, "")};
             p.usbSerials = {"ABC123"};
         },
         "unknown\r\n", 1},
        {"old server: unauthorized",
         [](FakePlatform& p) { p.answers[kServer] = {{"OKAY000cunauthorized"}}; }, "unknown\r\n",
         1},
        {"server: offline", [&](FakePlatform& p) { p.answers[kServer] = {fail("device offline")}; },
         "unknown\r\n", 1},
        {"server: unauthorized",
         [&](FakePlatform& p) { p.answers[kServer] = {fail(unauthorizedText)}; }, "unknown\r\n", 1},
        {"server: two phones",
         [&](FakePlatform& p) { p.answers[kServer] = {fail("more than one device/emulator")}; },
         "unknown\r\n", 1},
        {"server has none, USB has one",
         [&](FakePlatform& p) {
             p.answers[kServer] = {fail("no devices/emulators found")};
             p.usbScripts = {PhoneScript(kV2Banner, "")};
             p.usbSerials = {"ABC123"};
         },
         "device\r\n", 0},
        // Our own server (host:version 1041) owns every phone: no USB fallback, and a HOST:PORT
        // phone goes through it. Another adb's server is used for the HOST:PORT phones it
        // keeps, and leaves the others to us.
        {"our server has none: USB left to it",
         [&](FakePlatform& p) {
             // The second connection answers host:version with hex 0411, which is 1041, our own
             // server, so the USB phone is left untouched.
             p.answers[kServer] = {fail("no devices/emulators found"), {"OKAY", "00040411"}};
             p.usbScripts = {PhoneScript(kV2Banner, "")};
             p.usbSerials = {"ABC123"};
         },
         "unknown\r\n", 1},
        {"our server keeps the TCP phone",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             p.answers[kServer] = {{"OKAY0006device"}};
         },
         "device\r\n", 0},
        {"another server keeps the TCP phone",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             p.answers[kServer] = {{"OKAY0006device"}};
         },
         "device\r\n", 0},
        {"another server without the TCP phone: reached directly",
         [&](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             // Not found by a server whose version is not 1041, so the phone is reached directly
             // on port 15555.
             p.answers[kServer] = {fail("device '127.0.0.1:15555' not found"), {"OKAY00040029"}};
             p.Phone(kPhonePort, PhoneScript(kV2Banner, ""));
         },
         "device\r\n", 0},
        {"our server without the TCP phone: not reached around it",
         [&](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             // The same refusal from a 1041 server: the phone on 15555 is not tried around it.
             p.answers[kServer] = {fail("device '127.0.0.1:15555' not found"), {"OKAY00040411"}};
             p.Phone(kPhonePort, PhoneScript(kV2Banner, ""));
         },
         "unknown\r\n", 1},
        {"no server, USB in recovery",
         [](FakePlatform& p) {
             // The script ends right after a recovery banner; the word is recovery and the exit
             // code is 1.
             p.usbScripts = {{Msg(kCnxn, kVersionSkipChecksum, 4096, "recovery::")}};
             p.usbSerials = {"R1"};
         },
         "recovery\r\n", 1},
        {"no server, two on USB",
         [](FakePlatform& p) {
             // Two USB phones and no serial are ambiguous, so the state is unknown.
             p.usbScripts = {PhoneScript(kV2Banner, ""), PhoneScript(kV2Banner, "")};
             p.usbSerials = {"A", "B"};
         },
         "unknown\r\n", 1},
        {"-s picks one of two on USB",
         [](FakePlatform& p) {
             p.usbScripts = {PhoneScript(kV2Banner, ""), PhoneScript(kV2Banner, "")};
             p.usbSerials = {"A", "B"};
             // ANDROID_SERIAL selects phone B out of the two.
             p.env["ANDROID_SERIAL"] = "B";
         },
         "device\r\n", 0},
        {"TCP phone",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             p.Phone(kPhonePort, PhoneScript(kV2Banner, ""));
         },
         "device\r\n", 0},
        {"TCP phone not listening",
         [](FakePlatform& p) { p.env["ANDROID_SERIAL"] = "127.0.0.1:15555"; }, "unknown\r\n", 1},
        {"TCP phone that never answers",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             // One connection with no pieces: the connect succeeds but nothing ever arrives.
             p.answers[kPhonePort] = {{}};
         },
         "unknown\r\n", 1},
        {"TCP phone wants a key we cannot give",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             // An AUTH token of 20 bytes, which NoKeys cannot sign.
             p.Phone(kPhonePort, {Msg(kAuth, kAuthToken, 0, std::string(20, 'x'))});
         },
         "unknown\r\n", 1},
        {"a key file warning names a path with the word in it",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             p.Phone(kPhonePort, {Msg(kAuth, kAuthToken, 0, std::string(20, 'x'))});
             // The path contains "evice"; since the check below still demands no "evice" in the
             // output, this text must not appear verbatim.
             p.keyWarning = "adb: ADB_VENDOR_KEYS names a missing file: C:\\device\\k\r\n";
         },
         "unknown\r\n", 1},
        {"TCP phone sends garbage",
         [](FakePlatform& p) {
             p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
             // Bytes that form no valid message.
             p.answers[kPhonePort] = {{std::string(100, '\xA5')}};
         },
         "unknown\r\n", 1},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        c.setup(p);
        int code = RunAdb(p, {"get-state"});
        EXPECT_EQ(p.out, c.out) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        // The whole output names a "device" only when the word is device.
        bool device = c.out == "device\r\n";
        EXPECT_EQ((p.out + p.err).find("evice") != std::string::npos, device) << c.name << p.err;
        if (c.out == "unknown\r\n") {
            // An unknown state always comes with a reason on stderr.
            EXPECT_NE(p.err, "") << c.name;
        }
        // Repeats a code mismatch with stderr attached, to help diagnose it.
        if (c.code != code) ADD_FAILURE() << c.name << " err: " << p.err;
    }
}

// A shell with no usable phone prints adb's error line for each server reason, exits 1 and writes
// nothing to stdout.
TEST(CommandLineTest, ShellReasonsWithoutAUsablePhone) {
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> setup;
        std::string err;
    };
    auto fail = [](const std::string& reason) {
        // Here the FAIL reply arrives in a single piece.
        return std::vector<std::string>{FailReply(reason)};
    };
    const Case cases[] = {
        {"none", [](FakePlatform&) {}, "error: device not found\n"},
        {"offline", [&](FakePlatform& p) { p.answers[kServer] = {fail("device offline")}; },
         "error: device offline\n"},
        {"two",
         [&](FakePlatform& p) { p.answers[kServer] = {fail("more than one device/emulator")}; },
         "error: more than one device and emulator\n"},
        {"unauthorized",
         [&](FakePlatform& p) { p.answers[kServer] = {fail("device unauthorized.\nThis...")}; },
         "error: device unauthorized. Please check the confirmation dialog on your device.\n"},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        c.setup(p);
        EXPECT_EQ(RunAdb(p, {"shell", "pm", "enable", "x"}), 1) << c.name;
        EXPECT_EQ(p.err, c.err) << c.name;
        EXPECT_EQ(p.out, "") << c.name;
    }
}

// Three server connections in turn: get-state, features, then transport plus the shell service.
TEST(CommandLineTest, ShellThroughServerKeepsStreamsAndExitCode) {
    FakePlatform p;
    p.env["ANDROID_SERIAL"] = "ABC";
    // The stderr packet is cut after 7 bytes across two reads, so the packet reader has to join
    // them; the exit packet's byte 3 becomes exit code 3.
    p.answers[kServer] = {
        {"OKAY0006device"},
        {"OKAY", "000c", "cmd,shell_v2"},
        {"OKAY", "OKAY",
         ShellPacket(ShellPacketId::kStdout, "out-line\n") +
             ShellPacket(ShellPacketId::kStderr, "err-line\n").substr(0, 7),
         ShellPacket(ShellPacketId::kStderr, "err-line\n").substr(7) +
             ShellPacket(ShellPacketId::kExit, "\x03")},
    };
    EXPECT_EQ(RunAdb(p, {"shell", "pm", "enable", "com.x"}), 3);
    EXPECT_EQ(p.out, "out-line\n");
    EXPECT_EQ(p.err, "err-line\n");
    EXPECT_EQ(p.Written(0), "0019host-serial:ABC:get-state");
    EXPECT_EQ(p.Written(1), "0018host-serial:ABC:features");
    // The default ReadStdin reports kClosed at once, so an empty kCloseStdin packet follows the
    // shell request.
    EXPECT_EQ(p.Written(2), FormatServerRequest("host:transport:ABC") +
                                FormatServerRequest("shell,v2,raw:pm enable com.x") +
                                ShellPacket(ShellPacketId::kCloseStdin, ""));
}

// A server from before feature lists refuses host:features; the legacy shell still works.
TEST(CommandLineTest, ShellThroughAServerWithoutFeatureLists) {
    // FAIL to host:features falls back to the legacy shell; with no serial set the transport is
    // host:transport-any.
    FakePlatform p;
    p.answers[kServer] = {
        {"OKAY0006device"}, {"FAIL0014unknown host service"}, {"OKAY", "OKAY", "Error: x\r\n"}};
    // The legacy shell has no exit status, so the code is 0 and the "\r\n" output passes through
    // unchanged.
    EXPECT_EQ(RunAdb(p, {"shell", "pm", "enable", "x"}), 0);
    EXPECT_EQ(p.out, "Error: x\r\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.Written(2),
              FormatServerRequest("host:transport-any") + FormatServerRequest("shell:pm enable x"));
}

// Over TCP the banner alone decides between the v2 and legacy shell services.
TEST(CommandLineTest, ShellOverTcpV2AndLegacy) {
    struct Case {
        const char* name;
        std::string banner;
        std::string data;
        int code;
        std::string out, err;
        std::string service;
    };
    const Case cases[] = {
        {"v2 with exit code", kV2Banner,
         ShellPacket(ShellPacketId::kStdout, "Package x new state: enabled\n") +
             ShellPacket(ShellPacketId::kExit, std::string(1, '\0')),
         0, "Package x new state: enabled\n", "", "shell,v2,raw:pm enable x"},
        {"v2 error and exit 255", kV2Banner,
         ShellPacket(ShellPacketId::kStderr, "Unknown package: x\n") +
             ShellPacket(ShellPacketId::kExit, "\xff"),
         255, "", "Unknown package: x\n", "shell,v2,raw:pm enable x"},
        {"v2 without exit packet", kV2Banner, ShellPacket(ShellPacketId::kStdout, "cut"), 255,
         "cut", "", "shell,v2,raw:pm enable x"},
        {"legacy merges and has no status", kOldBanner, "Error: unknown\r\n", 0,
         "Error: unknown\r\n", "", "shell:pm enable x"},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
        p.Phone(kPhonePort, PhoneScript(c.banner, c.data));
        EXPECT_EQ(RunAdb(p, {"shell", "pm", "enable", "x"}), c.code) << c.name;
        EXPECT_EQ(p.out, c.out) << c.name;
        EXPECT_EQ(p.err, c.err) << c.name;
        // The service name followed by its NUL is looked for anywhere in the bytes written on the
        // phone connection.
        EXPECT_NE(p.Written(0).find(c.service + '\0'), std::string::npos) << c.name;
    }
}

// The stream ends after the data with no CLSE or exit packet: the partial output is kept, the code
// is 255 and stderr names an error.
TEST(CommandLineTest, ShellDroppedMidStreamKeepsOutputAndSaysSo) {
    FakePlatform p;
    p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
    std::vector<std::string> pieces = {
        Bytes(Msg(kCnxn, kVersionSkipChecksum, 4096, kV2Banner)), Bytes(Msg(kOkay, 9, 1)),
        Bytes(Msg(kWrte, 9, 1, ShellPacket(ShellPacketId::kStdout, "partial")))};
    p.answers[kPhonePort] = {pieces};
    EXPECT_EQ(RunAdb(p, {"shell", "ls"}), 255);
    EXPECT_EQ(p.out, "partial");
    EXPECT_NE(p.err.find("error: "), std::string::npos);
}

TEST(CommandLineTest, SerialAndDevices) {
    {
        FakePlatform p;
        p.env["ANDROID_SERIAL"] = "127.0.0.1:15555";
        p.Phone(kPhonePort, PhoneScript(kV2Banner, ""));
        EXPECT_EQ(RunAdb(p, {"get-serialno"}), 0);
        EXPECT_EQ(p.out, "127.0.0.1:15555\r\n");
    }
    {
        FakePlatform p;
        // Nothing answers on port 1, so the serial is unknown and the reason must not use the word
        // device.
        EXPECT_EQ(RunAdb(p, {"-s", "127.0.0.1:1", "get-serialno"}), 1);
        EXPECT_EQ(p.out, "unknown\r\n");
        EXPECT_EQ((p.out + p.err).find("evice"), std::string::npos);
    }
    {
        FakePlatform p;
        // "0017" is hex 23, the length of the one-line list; the output adds a header line, CRLF
        // endings and a blank final line.
        p.answers[kServer] = {{"OKAY", "0017127.0.0.1:15555\tdevice\n"}};
        EXPECT_EQ(RunAdb(p, {"devices"}), 0);
        EXPECT_EQ(p.out, "List of devices attached\r\n127.0.0.1:15555\tdevice\r\n\r\n");
        EXPECT_EQ(p.Written(0), "000chost:devices");
    }
    {
        FakePlatform p;
        p.usbScripts = {PhoneScript(kV2Banner, "")};
        p.usbSerials = {"USB1"};
        EXPECT_EQ(RunAdb(p, {"devices", "-l"}), 0);
        // Without a server the USB phone is listed with its serial padded, and product and model
        // taken from the banner.
        EXPECT_EQ(p.out,
                  "List of devices attached\r\nUSB1                   device product:sim "
                  "model:Sim\r\n\r\n");
    }
}

// Each of these is rejected with exit code 1 and a message on stderr, before any connection is
// made.
TEST(CommandLineTest, BadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"-s"},
        {"-t", "x", "get-state"},
        {"shell", "-q", "echo"},
        {"wait-for-sometime"},
        {"wait-for-bus-device"},
        {"keygen"},
        {"get-state", "more"},
        {"devices", "-x"},
        {"-q", "devices"},
    };
    for (const auto& args : cases) {
        FakePlatform p;
        EXPECT_EQ(RunAdb(p, args), 1) << (args.empty() ? "" : args[0]);
        EXPECT_NE(p.err, "");
        EXPECT_TRUE(p.opened.empty());  // never went looking for a phone
    }
    // No command at all: the help on stdout and exit code 1, as adb does.
    {
        FakePlatform p;
        EXPECT_EQ(RunAdb(p, {}), 1);
        EXPECT_EQ(p.out.rfind("Android Debug Bridge", 0), 0u);
        EXPECT_EQ(p.err, "");
    }
    FakePlatform p;
    // 99999 is beyond a 16-bit port, so the command fails and names the variable.
    p.env["ANDROID_ADB_SERVER_PORT"] = "99999";
    EXPECT_EQ(RunAdb(p, {"get-state"}), 1);
    EXPECT_NE(p.err.find("ANDROID_ADB_SERVER_PORT"), std::string::npos);
    EXPECT_EQ((p.out + p.err).find("evice"), std::string::npos);
}

// Bracketed IPv6 hosts come back without brackets; a port of 0 or 65536, an empty host, an empty
// port or a non-digit is rejected.
TEST(CommandLineTest, TcpSerials) {
    struct Case {
        const char* serial;
        bool tcp;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:5555", true, "127.0.0.1", 5555},
        {"phone.lan:1", true, "phone.lan", 1},
        {"[::1]:7", true, "::1", 7},
        {"ABC123", false, "", 0},
        {"x:0", false, "", 0},
        {"x:65536", false, "", 0},
        {":5555", false, "", 0},
        {"x:", false, "", 0},
        {"x:5a", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        std::uint16_t port = 0;
        EXPECT_EQ(ParseTcpSerial(c.serial, &host, &port), c.tcp) << c.serial;
        // Host and port are checked only when parsing succeeds.
        if (c.tcp) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
}  // namespace adb
