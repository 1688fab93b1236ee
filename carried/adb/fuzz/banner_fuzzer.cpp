// CNXN identity texts from a phone.
#include <string_view>

#include "carried/adb/core/banner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    adb::Banner b = adb::ParseBanner(std::string_view(reinterpret_cast<const char*>(data), size));
    b.HasFeature("shell_v2");
    return 0;
}
