#pragma once
// Resource ids of the embedded tool files (RCDATA). Shared by tool_files.rc.in
// and tool_files_win32.cpp.

#define IDR_TOOL_ADB 201
#define IDR_TOOL_ADBWINAPI 202
#define IDR_TOOL_ADBWINUSBAPI 203
#define IDR_TOOL_FASTBOOT 204
