#pragma once
// UTF-8 <-> UTF-16 without any platform help. Malformed input never fails:
// each bad sequence becomes U+FFFD, so a conversion always yields text.

#include <string>
#include <string_view>

namespace base {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace base
