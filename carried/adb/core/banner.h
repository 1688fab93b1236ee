#pragma once
// The identity text a CNXN carries: "<type>::<key>=<value>;..." from a phone
// ("device::ro.product.model=X;features=shell_v2,cmd"), "host::features=..." from us.

#include <string>
#include <string_view>
#include <vector>

namespace adb {

struct Banner {
    // "device", "bootloader", "recovery", "sideload", "rescue"; anything else becomes "host".
    std::string state;
    std::string product;
    std::string model;
    std::string device;
    std::vector<std::string> features;

    bool HasFeature(std::string_view name) const;
};

// Whether a feature list (a banner's, or a server's answer to `features`) names `name`.
bool HasFeature(const std::vector<std::string>& features, std::string_view name);

Banner ParseBanner(std::string_view text);

// What we announce. No delayed_ack: we acknowledge every WRTE.
std::string HostBanner();

}  // namespace adb
