/*
 * Checks that UTF-8 and UTF-16 conversions round-trip text from ASCII to beyond the basic plane,
 * and that malformed input becomes U+FFFD.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
    const std::u16string samples[] = {u"", u"adb get-state", u"设备序列号：", u"\U0001F4F1 phone",
                                      u"mixed é ü 中"};
    for (const auto& s : samples) EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
}

TEST(Utf, BadInputBecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xff", u"\uFFFD"},                // never a lead byte
        {"a\xe4\xb8", u"a\uFFFD"},          // cut short
        {"\xc0\xaf", u"\uFFFD\uFFFD"},      // overlong lead
        {"\xed\xa0\x80", u"\uFFFD"},        // encoded surrogate
        {"\xe4\xb8\xad\x80", u"中\uFFFD"},  // stray continuation
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
    // The reverse direction also replaces an unpaired high surrogate, with the three UTF-8 bytes
    // of U+FFFD, and keeps the character after it.
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");  // lone surrogate
}

}  // namespace
}  // namespace base
