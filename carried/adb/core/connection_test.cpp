#include "carried/adb/core/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "carried/adb/core/shell_protocol.h"
#include "carried/adb/core/test_fakes.h"

namespace adb {
namespace {

using testing::FakeChannel;
using testing::Msg;

const std::string kPhoneBanner =
    "device::ro.product.name=sim;ro.product.model=Sim;ro.product.device=s;features=shell_v2,cmd";

// Keys that "sign" by echoing the key index and token, so the transcript shows which key signed.
class FakeKeys : public Authenticator {
  public:
    std::size_t count = 1;
    std::string publicKey = "PUBKEY tester@box";
    std::vector<bool> broken;
    std::size_t KeyCount() override { return count; }
    bool SignToken(std::size_t index, const base::ByteBuffer& token, base::ByteBuffer* sig,
                   std::string* error) override {
        if (index < broken.size() && broken[index]) {
            *error = "cannot sign";
            return false;
        }
        *sig = base::BytesOf("sig" + std::to_string(index) + ":");
        sig->insert(sig->end(), token.begin(), token.end());
        return true;
    }
    std::string PublicKeyText() override { return publicKey; }
};

Message Cnxn() {
    return Msg(kCnxn, kVersionSkipChecksum, kMaxPayload, "host::features=shell_v2,cmd");
}
Message Token(char c = 't') {
    return Msg(kAuth, kAuthToken, 0, std::string(20, c));
}
Message Sig(int key, char c = 't') {
    return Msg(kAuth, kAuthSignature, 0, "sig" + std::to_string(key) + ":" + std::string(20, c));
}
Message PubKey() {
    return Msg(kAuth, kAuthPublicKey, 0, std::string("PUBKEY tester@box") + '\0');
}
Message PhoneCnxn(std::uint32_t version = kVersionSkipChecksum) {
    return Msg(kCnxn, version, 256 * 1024, kPhoneBanner);
}

struct Session {
    FakeChannel channel;
    FakeKeys keys;
    std::string notices;
    Connection Make() {
        return Connection(channel, &keys, Deadlines{15000, 30000},
                          [this](std::string_view t) { notices += t; });
    }
};

TEST(ConnectionTest, HandshakePaths) {
    enum class Path { kNoAuth, kFirstKey, kSecondKey, kBrokenFirstKey, kPublicKeyAllowed };
    for (Path path : {Path::kNoAuth, Path::kFirstKey, Path::kSecondKey, Path::kBrokenFirstKey,
                      Path::kPublicKeyAllowed}) {
        Session run;
        auto& ch = run.channel;
        ch.Expect(Cnxn());
        switch (path) {
            case Path::kNoAuth:
                break;
            case Path::kFirstKey:
                ch.Reply(Token());
                ch.Expect(Sig(0));
                break;
            case Path::kSecondKey:
                run.keys.count = 2;
                ch.Reply(Token('a'));
                ch.Expect(Sig(0, 'a'));
                ch.Reply(Token('b'));
                ch.Expect(Sig(1, 'b'));
                break;
            case Path::kBrokenFirstKey:
                run.keys.count = 2;
                run.keys.broken = {true, false};
                ch.Reply(Token());
                ch.Expect(Sig(1));
                break;
            case Path::kPublicKeyAllowed:
                ch.Reply(Token('a'));
                ch.Expect(Sig(0, 'a'));
                ch.Reply(Token('b'));
                ch.Expect(PubKey());
                ch.Silence();  // the user takes a moment
                break;
        }
        ch.Reply(PhoneCnxn());
        Connection c = run.Make();
        Result r = c.Handshake();
        if (path == Path::kPublicKeyAllowed) {
            // One silent read ends the wait: the allow deadline is the whole 30 s.
            EXPECT_EQ(r.outcome, Outcome::kUnauthorized) << int(path);
            EXPECT_GT(ch.readTimeouts.back(), 29000);
            EXPECT_NE(run.notices.find("allow USB debugging"), std::string::npos);
            EXPECT_EQ(run.notices.find("evice"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(r.ok()) << int(path) << " " << r.error;
        EXPECT_EQ(ch.mismatch, "") << int(path);
        EXPECT_TRUE(ch.script.empty()) << int(path);
        EXPECT_EQ(c.PhoneBanner().model, "Sim");
        EXPECT_TRUE(c.PhoneBanner().HasFeature("shell_v2"));
        EXPECT_EQ(run.notices, "");
        // Each read gets what is left of the handshake's one bound.
        for (int t : ch.readTimeouts) EXPECT_TRUE(t > 14000 && t <= 15000) << t;
    }
}

// The phone refuses our one key's signature, and we offer the public key.
void RefuseSignatureThenTakePublicKey(FakeChannel& ch) {
    ch.Expect(Cnxn());
    ch.Reply(Token());
    ch.Expect(Sig(0));
    ch.Reply(Token());
    ch.Expect(PubKey());
}

TEST(ConnectionTest, AllowedAfterPublicKey) {
    Session run;
    auto& ch = run.channel;
    RefuseSignatureThenTakePublicKey(ch);
    ch.Reply(Token('z'));  // a phone may send another token while the prompt is up: no answer
    ch.Reply(PhoneCnxn());
    Connection c = run.Make();
    Result r = c.Handshake();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(ch.mismatch, "");
    EXPECT_EQ(ch.sent.size(), 3u);
    EXPECT_LE(ch.readTimeouts.back(), 30000);
    EXPECT_GT(ch.readTimeouts.back(), 15000);
}

// `adb devices` offers the key without waiting: a zero allow time ends the handshake at once,
// with no read of zero milliseconds that a channel might take as "wait forever".
TEST(ConnectionTest, ZeroAllowTimeGivesUpRightAfterOfferingTheKey) {
    Session run;
    auto& ch = run.channel;
    RefuseSignatureThenTakePublicKey(ch);
    ch.Reply(PhoneCnxn());  // never read
    Connection c(ch, &run.keys, Deadlines{15000, 0}, [&](std::string_view t) { run.notices += t; });
    Result r = c.Handshake();
    EXPECT_EQ(r.outcome, Outcome::kUnauthorized);
    EXPECT_EQ(ch.mismatch, "");
    ASSERT_EQ(ch.readTimeouts.size(), 2u);
    for (int t : ch.readTimeouts) EXPECT_TRUE(t > 14000 && t <= 15000) << t;
}

TEST(ConnectionTest, HandshakeFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeChannel&)> script;
        std::size_t keys;
        Outcome expected;
    };
    Message badSum = PhoneCnxn(kVersionChecked);
    badSum.check = 0;  // an old phone must send sums
    Message wrongSum = PhoneCnxn();
    wrongSum.check += 1;
    const Case cases[] = {
        {"silent phone", [](FakeChannel& ch) { ch.Silence(); }, 1, Outcome::kOffline},
        {"phone hangs up", [](FakeChannel& ch) { ch.Drop(); }, 1, Outcome::kLost},
        {"no keys and no public key", [](FakeChannel& ch) { ch.Reply(Token()); }, 0,
         Outcome::kUnauthorized},
        {"short token", [](FakeChannel& ch) { ch.Reply(Msg(kAuth, kAuthToken, 0, "abc")); }, 1,
         Outcome::kProtocol},
        {"old phone without sum", [&](FakeChannel& ch) { ch.Reply(badSum); }, 1,
         Outcome::kProtocol},
        {"wrong sum", [&](FakeChannel& ch) { ch.Reply(wrongSum); }, 1, Outcome::kProtocol},
        {"TLS only", [](FakeChannel& ch) { ch.Reply(Msg(kStls, 0x01000000, 0)); }, 1,
         Outcome::kProtocol},
        {"stale packets, then silence",
         [](FakeChannel& ch) {
             ch.Reply(Msg(kWrte, 3, 4, "old"));
             ch.Reply(Msg(kClse, 3, 4));
             ch.Silence();
         },
         1, Outcome::kOffline},
    };
    for (const Case& c : cases) {
        Session run;
        run.keys.count = c.keys;
        if (c.keys == 0) run.keys.publicKey.clear();
        run.channel.Expect(Cnxn());
        c.script(run.channel);
        Connection conn = run.Make();
        EXPECT_EQ(conn.Handshake().outcome, c.expected) << c.name;
    }
}

TEST(ConnectionTest, StalePacketsBeforeCnxnAreIgnored) {
    Session run;
    auto& ch = run.channel;
    ch.Expect(Cnxn());
    ch.Reply(Msg(kWrte, 3, 4, "left over"));
    ch.Reply(Msg(kOkay, 3, 4));
    ch.Reply(PhoneCnxn(kVersionChecked));  // old phone, real sums
    Connection c = run.Make();
    ASSERT_TRUE(c.Handshake().ok());
    EXPECT_EQ(ch.sent.size(), 1u);  // nothing answered the stale packets
}

// Over USB the phone's pipe may still hold the end of a message from an earlier session: a
// transfer of the wrong size or one that is not a header. A few of those are passed over.
TEST(ConnectionTest, LeftoverUsbTransfersBeforeTheAnswerArePassedOver) {
    for (std::size_t leftovers : {1, 8, 9}) {
        testing::FakeUsbPipes pipes;
        for (std::size_t i = 0; i < leftovers; ++i) {
            pipes.transfersIn.emplace_back(i % 2 ? 24 : 100, 0x5a);
        }
        pipes.QueueMessage(PhoneCnxn());
        UsbPacketChannel channel(pipes);
        FakeKeys keys;
        Connection c(channel, &keys, Deadlines{15000, 30000}, nullptr);
        EXPECT_EQ(c.Handshake().outcome, leftovers <= 8 ? Outcome::kOk : Outcome::kProtocol)
            << leftovers;
    }
}

TEST(ConnectionTest, ShellStreamLifecycle) {
    Session run;
    auto& ch = run.channel;
    ch.Expect(Cnxn());
    ch.Reply(PhoneCnxn());
    ch.Expect(Msg(kOpen, 1, 0, std::string("shell,v2,raw:pm enable x") + '\0'));
    ch.Reply(Msg(kOkay, 77, 1));
    base::ByteBuffer close = EncodeShellPacket(ShellPacketId::kCloseStdin, "");
    ch.Expect(Msg(kWrte, 1, 77, std::string(close.begin(), close.end())));
    ch.Reply(Msg(kWrte, 77, 9, "for another stream"));  // not ours: ignored, not acknowledged
    ch.Reply(Msg(kWrte, 77, 1, "part1"));
    ch.Expect(Msg(kOkay, 1, 77));
    ch.Reply(Msg(kOkay, 77, 1));  // the phone took our WRTE
    ch.Reply(Msg(kWrte, 77, 1, "part2"));
    ch.Expect(Msg(kOkay, 1, 77));
    ch.Reply(Msg(kClse, 77, 1));
    ch.Expect(Msg(kClse, 1, 77));
    Connection c = run.Make();
    ASSERT_TRUE(c.Handshake().ok());
    std::string got;
    Result r = c.RunService("shell,v2,raw:pm enable x", close, [&](const base::ByteBuffer& d) {
        got += base::AsText(d);
        return true;
    });
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(got, "part1part2");
    EXPECT_EQ(ch.mismatch, "");
    EXPECT_TRUE(ch.script.empty());
}

TEST(ConnectionTest, StreamFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeChannel&)> script;
        Outcome expected;
        std::string data;
    };
    const Case cases[] = {
        {"refused", [](FakeChannel& ch) { ch.Reply(Msg(kClse, 0, 1)); }, Outcome::kRefused, ""},
        // Before its OKAY the phone has not taken the stream: that is not a stream lost.
        {"silent after OPEN", [](FakeChannel& ch) { ch.Silence(); }, Outcome::kOffline, ""},
        {"hangs up after OPEN", [](FakeChannel& ch) { ch.Drop(); }, Outcome::kOffline, ""},
        {"dropped mid-stream",
         [](FakeChannel& ch) {
             ch.Reply(Msg(kOkay, 5, 1));
             ch.Reply(Msg(kWrte, 5, 1, "half"));
             ch.Expect(Msg(kOkay, 1, 5));
             ch.Drop();
         },
         Outcome::kLost, "half"},
        {"silent mid-stream",
         [](FakeChannel& ch) {
             ch.Reply(Msg(kOkay, 5, 1));
             ch.Silence();
         },
         Outcome::kLost, ""},
        {"old CLSE form closes too",
         [](FakeChannel& ch) {
             ch.Reply(Msg(kOkay, 5, 1));
             ch.Reply(Msg(kClse, 0, 1));
             ch.Expect(Msg(kClse, 1, 5));
         },
         Outcome::kOk, ""},
    };
    for (const Case& c : cases) {
        Session run;
        run.channel.Expect(Cnxn());
        run.channel.Reply(PhoneCnxn());
        run.channel.Expect(Msg(kOpen, 1, 0));
        c.script(run.channel);
        Connection conn = run.Make();
        ASSERT_TRUE(conn.Handshake().ok());
        std::string got;
        Result r = conn.RunService("shell:x", {}, [&](const base::ByteBuffer& d) {
            got += base::AsText(d);
            return true;
        });
        EXPECT_EQ(r.outcome, c.expected) << c.name << ": " << r.error;
        EXPECT_EQ(got, c.data) << c.name;
        EXPECT_EQ(run.channel.mismatch, "") << c.name;
    }
}

// A phone that never stops talking and never says what we wait for: a message every few
// milliseconds, each one well formed but of no use to us.
class NoisyChannel : public PacketChannel {
  public:
    Message noise = Msg(CommandCode("SYNC"), 1, 2);
    bool WriteMessage(const Message&, std::string*) override { return true; }
    IoStatus ReadMessage(Message* message, std::uint32_t, int, std::string*) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        *message = noise;
        return IoStatus::kOk;
    }
};

double SecondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ConnectionTest, NoiseNeverStretchesTheHandshakeOrAStream) {
    struct Case {
        const char* name;
        Message noise;
    };
    const Case cases[] = {
        {"unknown command", Msg(CommandCode("SYNC"), 1, 2)},
        {"tokens again and again", Token()},
        {"another stream's data", Msg(kWrte, 9, 99, "x")},
    };
    for (const Case& c : cases) {
        NoisyChannel ch;
        ch.noise = c.noise;
        FakeKeys keys;
        keys.count = 0;  // a token then makes us offer the key and wait for the user: 200 ms
        Deadlines d{1000, 200, 300};
        Connection conn(ch, &keys, d, nullptr);
        Result r;
        double seconds = SecondsOf([&] { r = conn.Handshake(); });
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_LT(seconds, 0.9) << c.name;  // 300 ms, then at most 200 ms for the user
    }
    // In a stream, messages that are not of our stream are no sign of life. (The service runs
    // on a connection whose handshake was skipped; the noise could never end one.)
    NoisyChannel noisy;
    noisy.noise = Msg(kWrte, 9, 99, "x");
    FakeKeys keys;
    Connection stream(noisy, &keys, Deadlines{300, 0, 300}, nullptr);
    Result r;
    double seconds = SecondsOf([&] {
        r = stream.RunService("shell:x", {}, [](const base::ByteBuffer&) { return true; });
    });
    EXPECT_EQ(r.outcome, Outcome::kOffline);
    EXPECT_LT(seconds, 0.9);
}

TEST(ConnectionTest, AKeyFileThatCannotBeUsedIsNamedInsteadOfAskingForTheUsersTap) {
    Session run;
    run.keys.count = 0;
    run.keys.publicKey = "";
    auto& ch = run.channel;
    ch.Expect(Cnxn());
    ch.Reply(Token());
    {
        Connection c = run.Make();
        Result r = c.Handshake();
        EXPECT_EQ(r.outcome, Outcome::kUnauthorized);  // nothing known: nothing to say
    }
    class BrokenKeys : public FakeKeys {
      public:
        std::string KeyProblem() override { return "the key file K cannot be used"; }
    } broken;
    broken.count = 0;
    broken.publicKey = "";
    FakeChannel again;
    again.Expect(Cnxn());
    again.Reply(Token());
    Connection c(again, &broken, Deadlines{}, [&](std::string_view t) { run.notices += t; });
    Result r = c.Handshake();
    EXPECT_EQ(r.outcome, Outcome::kNoKey);
    EXPECT_EQ(r.error, "the key file K cannot be used");
    EXPECT_EQ(run.notices, "");  // no word about allowing anything on the phone
}

}  // namespace
}  // namespace adb
