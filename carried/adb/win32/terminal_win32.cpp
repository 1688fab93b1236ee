/*
 * Turns the Windows console into a raw terminal for an interactive shell, and reads standard input
 * as bytes otherwise. OpenConsoleTerminal saves the input mode and builds a ConsoleTerminal, which
 * switches input and output into raw and VT modes and restores the saved modes when destroyed. Its
 * Read turns console input records into UTF-8 keystrokes and resize notices, carrying a split
 * surrogate pair over to the next call.
 */
#include "carried/adb/win32/terminal_win32.h"

#include <string>

#include "base/win32/wide_win32.h"

namespace adb::win32 {
namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
// Supplied only when the Windows headers in use lack these console mode flags.
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef DISABLE_NEWLINE_AUTO_RETURN
#define DISABLE_NEWLINE_AUTO_RETURN 0x0008
#endif

bool Usable(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// A key a console without VT input gives only as a virtual-key code, as xterm sends it.
const char* KeySequence(WORD key) {
    switch (key) {
        case VK_UP:
            return "\x1b[A";
        case VK_DOWN:
            return "\x1b[B";
        case VK_RIGHT:
            return "\x1b[C";
        case VK_LEFT:
            return "\x1b[D";
        case VK_HOME:
            return "\x1b[H";
        case VK_END:
            return "\x1b[F";
        case VK_INSERT:
            return "\x1b[2~";
        case VK_DELETE:
            return "\x1b[3~";
        case VK_PRIOR:
            return "\x1b[5~";
        case VK_NEXT:
            return "\x1b[6~";
        default:
            // Any other key without a character, such as Shift or a function key, yields nothing.
            return nullptr;
    }
}

class ConsoleTerminal : public Terminal {
  public:
    ConsoleTerminal(HANDLE in, DWORD inMode) : in_(in), inMode_(inMode) {
        // Keys raw: no line editing, no echo, Ctrl+C a key like any other.
        DWORD raw = ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS |
                    (inMode_ & (ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE));
        // Line input, echo and processed input are absent from raw, so keys arrive one by one;
        // vtInput_ records whether the console took VT input, which decides whether Read
        // translates navigation keys itself.
        vtInput_ = SetConsoleMode(in_, raw | ENABLE_VIRTUAL_TERMINAL_INPUT);
        if (!vtInput_) SetConsoleMode(in_, raw);
        out_ = GetStdHandle(STD_OUTPUT_HANDLE);
        if (Usable(out_) && GetConsoleMode(out_, &outMode_)) {
            outIsConsole_ = true;
            DWORD vt = outMode_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
            // When the console refuses DISABLE_NEWLINE_AUTO_RETURN, VT output is enabled without
            // it.
            if (!SetConsoleMode(out_, vt | DISABLE_NEWLINE_AUTO_RETURN)) SetConsoleMode(out_, vt);
        }
        // Should a Ctrl+C still arrive as a signal, it does not end adb.
        SetConsoleCtrlHandler(nullptr, TRUE);
        // last_ is the baseline that Read compares resize events with.
        last_ = Size();
    }

    ~ConsoleTerminal() override {
        SetConsoleMode(in_, inMode_);
        if (outIsConsole_) SetConsoleMode(out_, outMode_);
        SetConsoleCtrlHandler(nullptr, FALSE);
    }

    WindowSize Size() override {
        // 24 by 80 when standard output is not a console; otherwise the visible window, e.g. Top 0
        // and Bottom 29 give 30 rows.
        WindowSize size{24, 80, 0, 0};
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (outIsConsole_ && GetConsoleScreenBufferInfo(out_, &info)) {
            size.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
            size.cols = info.srWindow.Right - info.srWindow.Left + 1;
        }
        return size;
    }

    IoStatus Read(std::string* typed, bool* resized, int timeoutMs) override {
        // A timeoutMs of -1 converts to INFINITE. A signaled handle may hold only records that
        // produce nothing, and the call then returns kOk with typed unchanged.
        DWORD wait = WaitForSingleObject(in_, DWORD(timeoutMs));
        if (wait == WAIT_TIMEOUT) return IoStatus::kTimeout;
        if (wait != WAIT_OBJECT_0) return IoStatus::kFailed;
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!ReadConsoleInputW(in_, records, 64, &count)) return IoStatus::kFailed;
        std::wstring text;
        for (DWORD i = 0; i < count; ++i) {
            const INPUT_RECORD& r = records[i];
            if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
                WindowSize now = Size();
                // resized is only ever set here, never cleared, and only when rows or columns
                // differ from the last size seen.
                if (now.rows != last_.rows || now.cols != last_.cols) {
                    last_ = now;
                    *resized = true;
                }
                continue;
            }
            if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
            const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
            // A repeat count of 0 counts as 1; a key held long enough to report 3 is typed three
            // times.
            for (WORD n = 0; n < (k.wRepeatCount ? k.wRepeatCount : 1); ++n) {
                wchar_t c = k.uChar.UnicodeChar;
                if (c == 0) {
                    // With VT input the console delivers such keys as characters itself, so
                    // virtual keys are translated only without it.
                    if (const char* seq = vtInput_ ? nullptr : KeySequence(k.wVirtualKeyCode)) {
                        for (const char* p = seq; *p; ++p) text.push_back(wchar_t(*p));
                    }
                } else if (c == L'\b' && k.wVirtualKeyCode == VK_BACK) {
                    text.push_back(0x7f);  // a terminal's Backspace
                } else {
                    text.push_back(c);
                }
            }
        }
        // A character outside the BMP comes as two records: keep a lone high surrogate for
        // the next read.
        text.insert(0, pendingHigh_);
        pendingHigh_.clear();
        if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            pendingHigh_ = text.back();
            text.pop_back();
        }
        *typed += base::Narrow(text);
        return IoStatus::kOk;
    }

  private:
    HANDLE in_;
    DWORD inMode_;
    HANDLE out_ = nullptr;
    DWORD outMode_ = 0;
    bool outIsConsole_ = false;
    bool vtInput_ = false;
    WindowSize last_;
    std::wstring pendingHigh_;
};

}  // namespace

bool StdinIsConsole() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return Usable(in) && GetConsoleMode(in, &mode);
}

IoStatus ReadStdin(std::uint8_t* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!Usable(in)) return IoStatus::kClosed;
    DWORD n = 0;
    // ReadFile takes a DWORD count, so each read is capped at 1 MiB; a zero-byte read, a broken
    // pipe or end of file all count as the end of input.
    DWORD chunk = capacity > 0x100000 ? 0x100000 : DWORD(capacity);
    if (!ReadFile(in, buffer, chunk, &n, nullptr)) {
        DWORD e = GetLastError();
        return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF ? IoStatus::kClosed
                                                               : IoStatus::kFailed;
    }
    if (n == 0) return IoStatus::kClosed;
    *got = n;
    return IoStatus::kOk;
}

std::unique_ptr<Terminal> OpenConsoleTerminal() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!Usable(in) || !GetConsoleMode(in, &mode)) return nullptr;
    return std::make_unique<ConsoleTerminal>(in, mode);
}

}  // namespace adb::win32
