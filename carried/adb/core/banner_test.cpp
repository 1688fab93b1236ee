/*
 * Table-driven checks of ParseBanner: each row gives a banner text and the state, product fields
 * and features it must produce. A second test parses HostBanner back to check what is announced.
 */
#include "carried/adb/core/banner.h"

#include <gtest/gtest.h>

namespace adb {
namespace {

TEST(BannerTest, ParsesPhoneBanners) {
    struct Case {
        std::string text;
        std::string state, product, model, device;
        std::vector<std::string> features;
    };
    const Case cases[] = {
        {"device::ro.product.name=sim;ro.product.model=Sim_1;ro.product.device=simdev;"
         "features=shell_v2,cmd",
         "device",
         "sim",
         "Sim_1",
         "simdev",
         {"shell_v2", "cmd"}},
        // Android 6: every pair ';'-terminated, a NUL at the end, no features.
        {std::string("device::ro.product.name=old;ro.product.model=Old;ro.product.device=o;\0", 71),
         "device",
         "old",
         "Old",
         "o",
         {}},
        {"recovery::", "recovery", "", "", "", {}},
        {"sideload::features=cmd", "sideload", "", "", "", {"cmd"}},
        {"bootloader", "bootloader", "", "", "", {}},
        {"rescue::", "rescue", "", "", "", {}},
        {"weird::features=shell_v2", "host", "", "", "", {"shell_v2"}},
        {"", "host", "", "", "", {}},
        // Empty items and items with two '=' are skipped; a later features= wins.
        {"device::;;a=b=c;features=x;;features=shell_v2,,cmd;",
         "device",
         "",
         "",
         "",
         {"shell_v2", "cmd"}},
    };
    // Each expectation streams the case's text, so a failing row names its banner.
    for (const Case& c : cases) {
        Banner b = ParseBanner(c.text);
        EXPECT_EQ(b.state, c.state) << c.text;
        EXPECT_EQ(b.product, c.product) << c.text;
        EXPECT_EQ(b.model, c.model) << c.text;
        EXPECT_EQ(b.device, c.device) << c.text;
        EXPECT_EQ(b.features, c.features) << c.text;
    }
    // The "shell_v2x" case shows that feature lookup compares whole names and does not match
    // prefixes.
    EXPECT_TRUE(ParseBanner("device::features=cmd,shell_v2").HasFeature("shell_v2"));
    EXPECT_FALSE(ParseBanner("device::features=shell_v2x").HasFeature("shell_v2"));
}

TEST(BannerTest, HostBannerOffersShellV2WithoutDelayedAck) {
    Banner ours = ParseBanner(HostBanner());
    EXPECT_EQ(ours.state, "host");
    EXPECT_TRUE(ours.HasFeature("shell_v2"));
    // The parsed host banner must still read as state "host" and must not offer delayed_ack.
    EXPECT_FALSE(ours.HasFeature("delayed_ack"));
}

}  // namespace
}  // namespace adb
