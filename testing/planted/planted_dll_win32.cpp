// Copied beside UpdateSwitch.exe as bcrypt.dll or winusb.dll: leaves "<name>.loaded" there if any
// process ever loads it. It exports nothing, so a program that imported it would not start.
#include "marker_win32.h"

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) LeaveMarker(self, L"loaded");
    return TRUE;
}
