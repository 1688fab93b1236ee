#include "app/run_directory.h"

namespace app {

std::u16string CutAtLastSeparator(std::u16string_view path) {
    // In UTF-16 a backslash unit is always a backslash: no unit of a
    // character from outside ASCII has that value.
    std::size_t last = path.rfind(u'\\');
    if (last == std::u16string_view::npos) return {};
    return std::u16string(path.substr(0, last));
}

}  // namespace app
