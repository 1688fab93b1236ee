/*
 * Writes adb.exe's output to the standard handles and converts the process's arguments and paths
 * to UTF-8. StdWriter decides once, at construction, whether its handle is a console. For a pipe
 * or file it writes the bytes unchanged in chunks. For a console it widens to UTF-16 and uses
 * WriteConsoleW. CompleteUtf8Prefix keeps a multibyte sequence that is split across two Write
 * calls in pending_ until the rest of it arrives. After the first failed write, every later write
 * is skipped.
 */
#include "carried/adb/win32/console_win32.h"

#include "base/win32/wide_win32.h"
#include "carried/platform/win32/program_win32.h"

namespace adb::win32 {

StdWriter::StdWriter(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    // GetConsoleMode fails for pipes and files, so only a real console is marked as one and takes
    // the UTF-16 path.
    console_ =
        handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
}

std::size_t CompleteUtf8Prefix(std::string_view text) {
    // Look back at most 3 bytes for a lead byte whose sequence is cut short.
    std::size_t n = text.size();
    // Example: text ending in bytes E4 B8, which is two bytes of a three-byte sequence. With
    // back=1, B8 is a continuation byte. With back=2, E4 is a lead byte that needs 3, and 3 > 2,
    // so the result is n-2. If the text ends in E4 B8 AD instead, back=3 finds the lead byte with
    // need 3, which is not greater than 3, so all n bytes are kept.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
        std::size_t need = (c & 0xE0) == 0xC0   ? 2
                           : (c & 0xF0) == 0xE0 ? 3
                           : (c & 0xF8) == 0xF0 ? 4
                                                : 1;
        return need > back ? n - back : n;
    }
    // Reached when the last three bytes, or all of a shorter text, are continuation bytes: nothing
    // is held back.
    return n;
}

void StdWriter::Write(std::string_view utf8) {
    // broken_ is sticky, so after the first failure every later write is silently dropped.
    if (broken_ || handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return;
    if (!console_) {
        while (!utf8.empty()) {
            // Each WriteFile call takes at most 1 MiB, which keeps the length within a DWORD for
            // any size of input.
            DWORD chunk = utf8.size() > 0x100000 ? 0x100000 : DWORD(utf8.size());
            DWORD written = 0;
            // A zero-byte write is treated as a failure, so the loop can never spin without making
            // progress.
            if (!WriteFile(handle_, utf8.data(), chunk, &written, nullptr) || written == 0) {
                broken_ = true;  // the reader went away; nothing more to do with this output
                return;
            }
            utf8.remove_prefix(written);
        }
        return;
    }
    // The incomplete tail stays in pending_ for the next Write, so Widen never sees a sequence
    // that is cut short.
    pending_.append(utf8);
    std::size_t complete = CompleteUtf8Prefix(pending_);
    std::wstring wide = base::Widen(std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        // At most 8192 UTF-16 units go to each WriteConsoleW call; a partial write is resumed from
        // where it stopped.
        DWORD chunk = rest.size() > 8192 ? 8192 : DWORD(rest.size());
        DWORD written = 0;
        if (!WriteConsoleW(handle_, rest.data(), chunk, &written, nullptr) || written == 0) {
            broken_ = true;
            return;
        }
        rest.remove_prefix(written);
    }
}

std::vector<std::string> ArgumentsUtf8(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    // Starts at 1, which leaves out the program name.
    for (int i = 1; i < argc; ++i) args.push_back(base::Narrow(argv[i]));
    return args;
}

std::wstring ModulePath() {
    return platform::win32::ProgramPath();
}

std::wstring ModuleFolder() {
    return platform::win32::ProgramFolder();
}

}  // namespace adb::win32
