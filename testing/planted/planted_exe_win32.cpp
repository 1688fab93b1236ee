// Copied beside UpdateSwitch.exe as cmd.exe or adb.com: leaves "<name>.ran" there if it is ever
// started, and ends at once.
#include "marker_win32.h"

int wmain() {
    LeaveMarker(nullptr, L"ran");
    return 0;
}
