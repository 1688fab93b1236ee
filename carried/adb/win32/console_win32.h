#pragma once
// The process boundary of adb.exe: arguments, environment and our own path as UTF-8, and output
// to the standard handles. A pipe or a file gets the UTF-8 bytes as they are (the utility reads
// them that way); a console gets UTF-16 through WriteConsoleW, so Chinese text shows correctly
// whatever the console's code page.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace adb::win32 {

class StdWriter {
  public:
    // which: STD_OUTPUT_HANDLE or STD_ERROR_HANDLE.
    explicit StdWriter(DWORD which);
    void Write(std::string_view utf8);

  private:
    HANDLE handle_;
    bool console_ = false;
    bool broken_ = false;
    // The start of a UTF-8 sequence whose remaining bytes come with the next write.
    std::string pending_;
};

// Length of the longest prefix of text that does not end inside a UTF-8 sequence.
std::size_t CompleteUtf8Prefix(std::string_view text);

std::vector<std::string> ArgumentsUtf8(int argc, wchar_t** argv);
// Full path of this program.
std::wstring ModulePath();
// The folder of this program, with a trailing backslash.
std::wstring ModuleFolder();

}  // namespace adb::win32
