/*
 * Turns a CNXN identity text into a Banner. The word before the first colon picks the state, and
 * the ';'-separated key=value items after the second colon fill in product, model, device and the
 * feature list. Split is the shared tokenizer. Both HasFeature overloads do an exact search over
 * the list, so a feature counts only under its full name. HostBanner is the fixed text sent in the
 * other direction.
 */
#include "carried/adb/core/banner.h"

#include <algorithm>

namespace adb {
namespace {

// Always returns at least one part: an empty text gives one empty view, and "a::b" gives "a", "",
// "b". The views point into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

bool HasFeature(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

bool Banner::HasFeature(std::string_view name) const {
    return adb::HasFeature(features, name);
}

Banner ParseBanner(std::string_view text) {
    // Old phones end the text with a NUL.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    Banner banner;
    std::vector<std::string_view> parts = Split(text, ':');
    // Safe even for an empty text, because Split never returns an empty vector.
    std::string_view type = parts[0];
    static constexpr std::string_view kStates[] = {"device", "bootloader", "recovery", "sideload",
                                                   "rescue"};
    banner.state = "host";
    for (std::string_view s : kStates) {
        if (type == s) banner.state = std::string(s);
    }
    // "bootloader" has one part and "recovery:" has two, so such texts keep only their state and
    // empty fields.
    if (parts.size() < 3) return banner;
    // The properties are everything after the second colon (they hold no colon themselves,
    // but a stray one must not cut the feature list short).
    std::size_t second = text.find(':', text.find(':') + 1);
    for (std::string_view item : Split(text.substr(second + 1), ';')) {
        std::size_t eq = item.find('=');
        // Empty items, items without '=' and items with a second '=' are skipped whole, so "a=b=c"
        // sets nothing.
        if (item.empty() || eq == std::string_view::npos || item.find('=', eq + 1) != item.npos) {
            continue;
        }
        std::string_view key = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        if (key == "ro.product.name") {
            banner.product = std::string(value);
        } else if (key == "ro.product.model") {
            banner.model = std::string(value);
        } else if (key == "ro.product.device") {
            banner.device = std::string(value);
        } else if (key == "features") {
            // Cleared first, so a later features= item replaces an earlier one instead of adding
            // to it.
            banner.features.clear();
            for (std::string_view f : Split(value, ',')) {
                if (!f.empty()) banner.features.emplace_back(f);
            }
        }
    }
    return banner;
}

std::string HostBanner() {
    return "host::features=shell_v2,cmd";
}

}  // namespace adb
