#include "carried/adb/core/shell_session.h"

#include <gtest/gtest.h>

#include "carried/adb/core/shell_protocol.h"
#include "carried/adb/core/test_fakes.h"

namespace adb {
namespace {

using testing::FakeConsolePlatform;
using testing::FakeShellStream;
using testing::FakeStreamingLink;
using testing::FakeTerminal;

std::string Packet(ShellPacketId id, std::string_view data) {
    base::ByteBuffer p = EncodeShellPacket(id, data);
    return std::string(p.begin(), p.end());
}

TEST(ShellSessionTest, OptionsAsAdbReadsThem) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        bool noStdin;
        int tty;
        bool noTty;
        bool legacy;
        std::string command;
    };
    const Case cases[] = {
        {{}, true, false, 0, false, false, ""},
        {{"echo", "-n", "hi"}, true, false, 0, false, false, "echo -n hi"},
        {{"-n", "-tt", "ls", "-l"}, true, true, 2, false, false, "ls -l"},
        {{"-nT", "-x", "--", "-t"}, true, true, 0, true, true, "-t"},
        {{"-T", "-t", "top"}, true, false, 1, false, false, "top"},
        {{"-q", "ls"}, false, false, 0, false, false, ""},
    };
    for (const Case& c : cases) {
        ShellOptions o;
        std::string error;
        ASSERT_EQ(ParseShellArgs(c.args, &o, &error), c.ok) << c.command;
        if (!c.ok) {
            EXPECT_EQ(error, "adb shell: invalid option -- 'q'");
            continue;
        }
        EXPECT_EQ(o.noStdin, c.noStdin) << c.command;
        EXPECT_EQ(o.tty, c.tty) << c.command;
        EXPECT_EQ(o.noTty, c.noTty) << c.command;
        EXPECT_EQ(o.legacy, c.legacy) << c.command;
        EXPECT_EQ(o.command, c.command);
    }
    EXPECT_EQ(LogcatCommand({"-d", "it's"}),
              "export ANDROID_LOG_TAGS=\"''\"; exec logcat '-d' 'it'\\''s'");
}

// A shell typed into a console: a terminal on the phone, the window size first and on every
// change, keys (Ctrl+C among them) as stdin packets, the end of console input as close-stdin,
// and the phone's exit code as adb's.
TEST(ShellSessionTest, InteractiveShellOnAConsole) {
    FakeConsolePlatform platform;
    platform.SetConsole(true);
    auto terminal = std::make_unique<FakeTerminal>();
    terminal->steps = {{"ls\r", {}}, {"", {30, 100, 0, 0}}, {"\x03\xe7\xb3\xbb", {}}};
    platform.terminal = std::move(terminal);
    std::string close = Packet(ShellPacketId::kCloseStdin, "");
    auto stream = std::make_shared<FakeShellStream>(
        close,
        Packet(ShellPacketId::kStdout, "\xe7\xb3\xbb\r\n") + Packet(ShellPacketId::kExit, "\x07"));
    FakeShellStream* phone = stream.get();
    FakeStreamingLink link;
    link.next = stream;

    ShellOptions options;
    EXPECT_EQ(RunShellSession(link, platform, options), 7);
    EXPECT_EQ(link.services, std::vector<std::string>{"shell,v2,TERM=xterm-256color,pty:"});
    EXPECT_EQ(phone->Written(), Packet(ShellPacketId::kWindowSize, "24x80,0x0") +
                                    Packet(ShellPacketId::kStdin, "ls\r") +
                                    Packet(ShellPacketId::kWindowSize, "30x100,0x0") +
                                    Packet(ShellPacketId::kStdin, "\x03\xe7\xb3\xbb") + close);
    EXPECT_EQ(platform.out, "\xe7\xb3\xbb\r\n");
    EXPECT_EQ(platform.err, "");
}

// Standard input from a file or pipe: every byte in stdin packets, then close-stdin, on a raw
// shell; the legacy shell gets the bytes themselves. -n and a console without a terminal send
// nothing but close-stdin.
TEST(ShellSessionTest, StandardInputGoesToThePhone) {
    std::string close = Packet(ShellPacketId::kCloseStdin, "");
    struct Case {
        const char* name;
        bool console;
        bool noStdin;
        bool legacy;
        std::string service;
        std::string written;
    };
    const Case cases[] = {
        {"pipe", false, false, false, "shell,v2,TERM=vt100,raw:cat",
         Packet(ShellPacketId::kStdin, "abc") + Packet(ShellPacketId::kStdin, "de") + close},
        {"-n", false, true, false, "shell,v2,TERM=vt100,raw:cat", close},
        {"console", true, false, false, "shell,v2,TERM=vt100,raw:cat", close},
        {"-x", false, false, true, "shell:cat", "abcde"},
    };
    for (const Case& c : cases) {
        FakeConsolePlatform platform;
        platform.SetConsole(c.console);
        platform.stdinBytes = "abcde";
        platform.term = "vt100";
        // The legacy shell cannot say where input ends: its phone answers once it has all.
        auto stream = std::make_shared<FakeShellStream>(
            c.legacy ? "abcde" : close,
            c.legacy ? "abcde" : Packet(ShellPacketId::kExit, std::string(1, '\0')));
        FakeShellStream* phone = stream.get();
        FakeStreamingLink link;
        link.next = stream;
        ShellOptions options;
        options.command = "cat";
        options.noStdin = c.noStdin;
        options.legacy = c.legacy;
        EXPECT_EQ(RunShellSession(link, platform, options), 0) << c.name;
        EXPECT_EQ(link.services, std::vector<std::string>{c.service}) << c.name;
        EXPECT_EQ(phone->Written(), c.written) << c.name;
        EXPECT_EQ(platform.out, c.legacy ? "abcde" : "") << c.name;
    }
}

}  // namespace
}  // namespace adb
