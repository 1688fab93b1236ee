/*
 * Runs FindText, ReportsConnectedDevice and ConfirmsUpdatePackageState over tables of outputs and
 * expected answers, and runs the two actions against fakes. FakeRunner answers each command line
 * from a map and logs every call, and FakeUi logs every message and title. Each action test builds
 * fresh fakes, calls the action once and then compares whole vectors, so a missing, extra or
 * reordered command, message or title fails the test. The last test pins every text constant to
 * its bytes.
 */
#include "device/device.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device/texts.h"

namespace device {
namespace {

// A byte of 0x80 or more makes FindText skip two bytes. Traced on the eight-byte case whose first
// and third bytes are such leads, followed by evice: i starts at 0 on a lead and jumps to 2, finds
// another lead there and jumps to 4. That leaves r at 8 minus 4, which is less than the needle's
// 5, so the answer is -1 although evice starts at the fourth byte.
TEST(FindText, Table) {
    struct Case {
        std::string text, needle;
        // expected is the 1-based byte position FindText returns, or -1.
        int expected;
    } cases[] = {
        {"", "evice", -1},
        {"", "", -1},
        {"x", "", 1},
        {"evi", "evice", -1},   // needle longer than the text
        {"evice", "evice", 1},  // match at the very first byte
        {"device\r\n", "evice", 2},
        {"Device", "evice", 2},
        {"DEVICE", "evice", -1},  // no case folding
        {"\xB0"
         "evice",
         "evice", -1},  // would start on the second byte of a character
        {" evice", "evice", 2},
        {"\xB0\x41"
         "evice",
         "evice", 3},  // after a whole two-byte character
        {"\xB0\x41\xB0"
         "evice",
         "evice", -1},
        {"ab\xB0", "zz", -1},                  // lead byte right before the end
        {"\xC9\xE8\xB1\xB8", "\xE8\xB1", -1},  // inside characters only
        {"\xC9\xE8\xB1\xB8", "\xB1\xB8", 3},
        {"a\xC9", "\xC9", 2},  // a match may end inside a character
        {"disabled-user", "disabled", 1},
    };
    // The text after << names the failing text and needle. The zero-byte check after the loop
    // gives its view the length 9 explicitly, since a view made from the literal alone would
    // already end at the zero byte and leave the cut inside FindText untested.
    for (const Case& c : cases) {
        EXPECT_EQ(FindText(c.text, c.needle), c.expected) << '"' << c.text << "\" / " << c.needle;
    }
    // The text ends at its first zero byte.
    EXPECT_EQ(FindText(std::string_view("abc\0evice", 9), "evice"), -1);
}

// Lines of daemon start-up chatter before the state word still count. Lines that only contain the
// word, such as error texts, or that add a space, an s, a second CR or a leading high byte do not,
// because only an exact line match returns true.
TEST(ReportsConnectedDevice, OnlyALineThatIsExactlyTheStateWord) {
    struct Case {
        std::string output;
        bool connected;
    } cases[] = {
        {"device\r\n", true},
        {"device\n", true},
        {"device", true},
        {"Device\r\n", true},
        {"* daemon not running; starting now at tcp:5037\r\n"
         "* daemon started successfully\r\ndevice\r\n",
         true},
        {"* daemon not running. starting it now on port 5037 *\n"
         "* daemon started successfully *\ndevice\n",
         true},
        {"", false},
        {"unknown\r\n", false},
        {"DEVICE\r\n", false},
        {"error: no devices/emulators found\r\n", false},
        {"error: device offline\r\n", false},
        {"error: device unauthorized.\r\nThis adb server's $ADB_VENDOR_KEYS is not set\r\n"
         "Try 'adb kill-server' if that seems wrong.\r\n"
         "Otherwise check for a confirmation dialog on your device.\r\n",
         false},
        {"error: more than one device/emulator\r\n", false},
        {"error: cannot connect to daemon\r\n", false},
        {"* failed to start daemon *\r\nerror: cannot connect to daemon\r\n", false},
        {"bootloader\r\n", false},
        {" device\r\n", false},
        {"device \r\n", false},
        {"devices\r\n", false},
        {"device\r\r\n", false},
        {"\xB0"
         "device\r\n",
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReportsConnectedDevice(c.output), c.connected) << c.output;
}

// Disable is confirmed by the word disabled anywhere in the output, even alone. Enable needs the
// full new state phrase in lower case, so Enabled with a capital and exception texts are rejected.
TEST(ConfirmsUpdatePackageState, LooksForTheConfirmationOfTheAction) {
    using A = UpdatePackageAction;
    struct Case {
        A action;
        std::string output;
        bool confirmed;
    } cases[] = {
        {A::Disable, "Package com.huawei.android.hwouc new state: disabled-user\n", true},
        {A::Disable, "disabled", true},
        {A::Disable, "new state: disable\n", false},  // without its final d
        {A::Disable,
         "Exception occurred while executing 'disable-user':\n"
         "java.lang.IllegalArgumentException: Unknown package: com.huawei.android.hwouc\n",
         false},
        {A::Disable, "error: device not found\r\n", false},
        {A::Disable, "", false},
        {A::Enable, "Package com.huawei.android.hwouc new state: enabled\n", true},
        {A::Enable,
         "Exception occurred while executing 'enable':\n"
         "java.lang.SecurityException: Shell cannot change component state\n",
         false},
        {A::Enable, "Error: java.lang.IllegalArgumentException: Unknown package: x\n", false},
        {A::Enable, "new state: Enabled\n", false},
        {A::Enable, "error: more than one device and emulator\r\n", false},
        {A::Enable, "error: device unauthorized.\r\n", false},
        {A::Enable, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfirmsUpdatePackageState(c.action, c.output), c.confirmed) << c.output;
}

// Answers each command line from a table and records the order of the calls.
class FakeRunner : public CommandRunner {
  public:
    // A command missing from the map gets the empty text, the same as a command that printed
    // nothing; the tests use this to leave out a reply.
    std::map<std::string, std::string> replies;
    // Every command is logged in call order, whether or not it has a reply.
    std::vector<std::string> calls;
    std::string RunConsoleCommand(std::string_view command) override {
        calls.emplace_back(command);
        auto it = replies.find(std::string(command));
        return it == replies.end() ? std::string() : it->second;
    }
};

class FakeUi : public UserInterface {
  public:
    // Each call appends, so a second ShowMessage or SetWindowTitle shows up as an extra entry.
    std::vector<std::string> messages, titles;
    void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
    void SetWindowTitle(std::string_view text) override { titles.emplace_back(text); }
};

using V = ConnectionCheckVariant;
using Calls = std::vector<std::string>;

TEST(CheckDeviceConnection, ConnectedPhoneWritesTheSerialTitle) {
    // Both variants get the same replies and must run the same two commands in order; only the
    // title's suffix differs.
    for (V variant : {V::StartUp, V::Button}) {
        FakeRunner runner;
        runner.replies = {{"adb get-state", "device\r\n"}, {"adb get-serialno", "ABC123\r\n"}};
        FakeUi ui;
        CheckDeviceConnection(variant, runner, ui);
        EXPECT_EQ(runner.calls, (Calls{"adb get-state", "adb get-serialno"}));
        EXPECT_TRUE(ui.messages.empty());
        std::string suffix(variant == V::StartUp ? texts::kStartUpSuffix : texts::kButtonSuffix);
        // The expected title keeps the serial's CR LF, because the title is joined from the raw
        // output and nothing trims it.
        EXPECT_EQ(ui.titles, Calls{std::string(texts::kTitlePrefix) + "ABC123\r\n" + suffix});
    }
}

// With no reply for adb get-serialno the fake returns the empty text, so the title is the prefix
// followed directly by the start-up suffix.
TEST(CheckDeviceConnection, EmptySerialJoinsAsNothing) {
    FakeRunner runner;
    runner.replies = {{"adb get-state", "device\n"}};
    FakeUi ui;
    CheckDeviceConnection(V::StartUp, runner, ui);
    EXPECT_EQ(ui.titles,
              Calls{std::string(texts::kTitlePrefix) + std::string(texts::kStartUpSuffix)});
}

// A reply for adb get-serialno is given on purpose: if the function asked for the serial after a
// failed state check, the calls vector would hold two entries and a title would appear.
TEST(CheckDeviceConnection, NoUsablePhoneShowsTheVariantsMessageOnly) {
    for (std::string reply : {"", "unknown\r\n", "error: device offline\r\n",
                              "error: no devices/emulators found\r\n"}) {
        for (V variant : {V::StartUp, V::Button}) {
            FakeRunner runner;
            runner.replies = {{"adb get-state", reply}, {"adb get-serialno", "X\r\n"}};
            FakeUi ui;
            CheckDeviceConnection(variant, runner, ui);
            EXPECT_EQ(runner.calls, Calls{"adb get-state"});
            EXPECT_TRUE(ui.titles.empty());
            std::string message(variant == V::StartUp ? texts::kStartUpFailure
                                                      : texts::kButtonFailure);
            EXPECT_EQ(ui.messages, Calls{message}) << reply;
        }
    }
}

// Only the action's own command gets a reply, so a function that ran the wrong command would
// receive empty output, report failure and log an unexpected call. The empty reply case shows that
// no output at all counts as failure.
TEST(SetUpdatePackageState, RunsTheActionsCommandAndTellsTheOutcome) {
    using A = UpdatePackageAction;
    struct Case {
        A action;
        std::string reply;
        // The views point at the constant texts and at literals, which outlive the loop.
        std::string_view command, message;
    } cases[] = {
        {A::Disable, "Package com.huawei.android.hwouc new state: disabled-user\n",
         texts::kDisableCommand, texts::kDisableSuccess},
        {A::Disable, "error: device not found\r\n", texts::kDisableCommand, texts::kDisableFailure},
        {A::Enable, "Package com.huawei.android.hwouc new state: enabled\n", texts::kEnableCommand,
         texts::kEnableSuccess},
        {A::Enable, "Exception occurred while executing 'enable':\n", texts::kEnableCommand,
         texts::kEnableFailure},
        {A::Enable, "", texts::kEnableCommand, texts::kEnableFailure},
    };
    for (const Case& c : cases) {
        FakeRunner runner;
        runner.replies = {{std::string(c.command), c.reply}};
        FakeUi ui;
        SetUpdatePackageState(c.action, runner, ui);
        EXPECT_EQ(runner.calls, Calls{std::string(c.command)});
        EXPECT_EQ(ui.messages, Calls{std::string(c.message)}) << c.reply;
        EXPECT_TRUE(ui.titles.empty());
    }
}

// Every text byte for byte: the code page 936 forms as Python's gbk codec writes them, so that a
// wrong character of the same length fails too.
TEST(Texts, AreTheseBytes) {
    struct Case {
        std::string_view text, expected;
    } cases[] = {
        {texts::kGetState, "adb get-state"},
        {texts::kGetSerialNo, "adb get-serialno"},
        {texts::kDisableCommand, "adb shell pm disable-user com.huawei.android.hwouc"},
        {texts::kEnableCommand, "adb shell pm enable com.huawei.android.hwouc"},
        {texts::kDisabledNeedle, "disabled"},
        {texts::kEnabledNeedle, "new state: enabled"},
        // 连接失败！请检查是否开启USB调试  或 数据线损坏 (one space at the end)
        {texts::kStartUpFailure,
         "\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC\xA3\xA1\xC7\xEB\xBC\xEC\xB2\xE9\xCA\xC7\xB7\xF1\xBF\xAA"
         "\xC6\xF4USB\xB5\xF7\xCA\xD4  \xBB\xF2 \xCA\xFD\xBE\xDD\xCF\xDF\xCB\xF0\xBB\xB5 "},
        // 连接失败！请检查是否开启USB调试  或 数据线是否损坏 (one space at the end)
        {texts::kButtonFailure,
         "\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC\xA3\xA1\xC7\xEB\xBC\xEC\xB2\xE9\xCA\xC7\xB7\xF1\xBF\xAA"
         "\xC6\xF4USB\xB5\xF7\xCA\xD4  \xBB\xF2 \xCA\xFD\xBE\xDD\xCF\xDF\xCA\xC7\xB7\xF1\xCB\xF0"
         "\xBB\xB5 "},
        // eight spaces, 设备连接成功！
        {texts::kStartUpSuffix, "        \xC9\xE8\xB1\xB8\xC1\xAC\xBD\xD3\xB3\xC9\xB9\xA6\xA3\xA1"},
        // two spaces, 设备连接成功！
        {texts::kButtonSuffix, "  \xC9\xE8\xB1\xB8\xC1\xAC\xBD\xD3\xB3\xC9\xB9\xA6\xA3\xA1"},
        // 设备序列号：
        {texts::kTitlePrefix, "\xC9\xE8\xB1\xB8\xD0\xF2\xC1\xD0\xBA\xC5\xA3\xBA"},
        // 禁用成功, 禁用失败, 启用成功, 启用失败
        {texts::kDisableSuccess, "\xBD\xFB\xD3\xC3\xB3\xC9\xB9\xA6"},
        {texts::kDisableFailure, "\xBD\xFB\xD3\xC3\xCA\xA7\xB0\xDC"},
        {texts::kEnableSuccess, "\xC6\xF4\xD3\xC3\xB3\xC9\xB9\xA6"},
        {texts::kEnableFailure, "\xC6\xF4\xD3\xC3\xCA\xA7\xB0\xDC"},
    };
    // EXPECT_EQ on string_views compares length and bytes, so a constant that gains or loses a
    // trailing space fails.
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.expected;
}

}  // namespace
}  // namespace device
