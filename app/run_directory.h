#pragma once
// The folder of the program's executable, cut from its full path. Portable so
// that the cut is tested natively; the program feeds it GetModuleFileNameW.

#include <string>
#include <string_view>

namespace app {

// Everything before the last backslash of the path: the executable's folder
// without a trailing separator. "C:\UpdateSwitch.exe" gives the bare drive
// "C:", "\\server\share\UpdateSwitch.exe" the share "\\server\share", and a
// path without a backslash gives the empty text.
std::u16string CutAtLastSeparator(std::u16string_view path);

}  // namespace app
