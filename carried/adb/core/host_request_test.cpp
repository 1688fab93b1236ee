/*
 * Checks request framing, host prefixes with serials that contain colons, and wait-for services
 * against tables of inputs and their expected results. Each row is run through the function on its
 * own and compared field by field, with the input as the failure message.
 */
#include "carried/adb/core/host_request.h"

#include <gtest/gtest.h>

namespace adb {
namespace {

TEST(HostRequestTest, FramesTakeOneRequestAndKeepTheRest) {
    std::string request;
    std::size_t used = 0;
    // 0x000c is 12, the length of "host:version", so 4 + 12 = 16 bytes are used and "EXTRA" is
    // left.
    EXPECT_EQ(TakeRequestFrame("000chost:versionEXTRA", &request, &used), FrameStatus::kOk);
    EXPECT_EQ(request, "host:version");
    EXPECT_EQ(used, 16u);
    // Upper-case hex digits are taken as well.
    EXPECT_EQ(TakeRequestFrame("000CHOST:VERSION", &request, &used), FrameStatus::kOk);
    // Each is too short to hold the length, or holds a length whose text has not all come.
    for (std::string_view partial : {"", "00", "000c", "000chost:"}) {
        EXPECT_EQ(TakeRequestFrame(partial, &request, &used), FrameStatus::kNeedMore) << partial;
    }
    // Each is kBad, whether the fault shows in the first four bytes or before they have all
    // arrived.
    for (std::string_view bad : {"0000", "zzzzhost", "0x10", "-001", "g"}) {
        EXPECT_EQ(TakeRequestFrame(bad, &request, &used), FrameStatus::kBad) << bad;
    }
}

TEST(HostRequestTest, PrefixesAndSerialsWithColons) {
    struct Case {
        std::string_view text;
        Target::Kind kind;
        std::string serial;
        std::uint64_t id;
        std::string service;
    };
    const Case cases[] = {
        {"host:version", Target::Kind::kAny, "", 0, "version"},
        {"host-usb:get-state", Target::Kind::kUsb, "", 0, "get-state"},
        {"host-local:features", Target::Kind::kLocal, "", 0, "features"},
        {"host-serial:ABC123:get-state", Target::Kind::kSerial, "ABC123", 0, "get-state"},
        {"host-serial:127.0.0.1:5555:get-serialno", Target::Kind::kSerial, "127.0.0.1:5555", 0,
         "get-serialno"},
        {"host-serial:tcp:10.0.0.5:5555:get-state", Target::Kind::kSerial, "10.0.0.5:5555", 0,
         "get-state"},
        {"host-serial:[::1]:5555:get-state", Target::Kind::kSerial, "[::1]:5555", 0, "get-state"},
        {"host-serial:usb:1-2:get-state", Target::Kind::kSerial, "usb:1-2", 0, "get-state"},
        {"host-serial:emulator-5554:wait-for-any-device", Target::Kind::kSerial, "emulator-5554", 0,
         "wait-for-any-device"},
        {"host-transport-id:17:get-state", Target::Kind::kId, "", 17, "get-state"},
    };
    for (const Case& c : cases) {
        HostRequest r;
        // Starts at the opposite of the expected value, so a flag left untouched would be caught.
        bool malformed = true;
        ASSERT_TRUE(ParseHostRequest(c.text, &r, &malformed)) << c.text;
        EXPECT_FALSE(malformed);
        EXPECT_EQ(r.target.kind, c.kind) << c.text;
        EXPECT_EQ(r.target.serial, c.serial) << c.text;
        EXPECT_EQ(r.target.id, c.id) << c.text;
        EXPECT_EQ(r.service, c.service) << c.text;
    }
    // These are device services or look-alikes: not host requests, and not malformed either.
    for (std::string_view device : {"shell:ls", "sync:", "hostile:x", "exec:host:version"}) {
        HostRequest r;
        bool malformed = true;
        EXPECT_FALSE(ParseHostRequest(device, &r, &malformed)) << device;
        EXPECT_FALSE(malformed) << device;
    }
    // In order: no colon after the serial, an empty serial, a non-digit id, an id with no colon
    // after it, and no closing bracket.
    for (std::string_view bad : {"host-serial:nocolon", "host-serial::x", "host-transport-id:x:y",
                                 "host-transport-id:12", "host-serial:[::1:x"}) {
        HostRequest r;
        bool malformed = false;
        EXPECT_FALSE(ParseHostRequest(bad, &r, &malformed)) << bad;
        EXPECT_TRUE(malformed) << bad;
    }
}

TEST(HostRequestTest, WaitForForms) {
    WaitFor w;
    ASSERT_TRUE(ParseWaitFor("wait-for-usb-device", &w));
    EXPECT_EQ(w.kind, Target::Kind::kUsb);
    EXPECT_EQ(w.states, std::vector<std::string>{"device"});
    // The same WaitFor is reused, and the result shows the old states were replaced, not added to.
    ASSERT_TRUE(ParseWaitFor("wait-for-any-recovery-sideload", &w));
    EXPECT_EQ(w.states, (std::vector<std::string>{"recovery", "sideload"}));
    // In order: no type, no state, an unknown type, an unknown state, and an empty state after a
    // trailing dash.
    for (std::string_view bad : {"wait-for-", "wait-for-any", "wait-for-tcp-device",
                                 "wait-for-any-devices", "wait-for-any-device-"}) {
        EXPECT_FALSE(ParseWaitFor(bad, &w)) << bad;
    }
}

}  // namespace
}  // namespace adb
