// The test driver: starts UpdateSwitch.exe and works its window the way a
// user would, answering one line of JSON for each command line it reads.
//
// Commands (one per line on standard input, arguments separated by tabs):
//   start EXE DIR        start EXE with DIR as its current directory
//   main-visible         whether a window of the program other than a box is visible now
//   wait-window MS       wait until the main window is visible
//   wait-box MS          wait for a message box of the program; its title, text, buttons
//                        and rectangle on the screen
//   no-box MS            make sure no message box comes up within MS
//   press-ok MS          press the box's OK button and wait until it is gone
//   state                the main window: title, rectangle, client area (its place on
//                        the screen and its size), styles, buttons, focus
//                        (Wine answers WM_GETFONT and WM_GETICON from another
//                        process with 0, so font and icons are not read here)
//   wait-focus ID MS     wait until the button with control id ID has the focus (0: none)
//   text-extent ID       the extent of the button's caption (GetTextExtentPoint32W) in the
//                        button's font where this process can use it, else in the stock
//                        DEFAULT_GUI_FONT, which the program gives its buttons; which one was
//                        used ("font": "button" or "stock"), its height and face name
//   click ID             post BM_CLICK to the button with control id ID
//   key NAME             SendInput a key to the foreground main window: tab, space,
//                        return, escape, left, right, up, down, f1 or f4, each with
//                        any of the prefixes shift-, ctrl- and alt- (shift-tab, alt-f4)
//   wait-exit MS         wait for the program to end; its exit code
//   resources EXE        the icon group DEFAULT_ICON (its images, and whether each size
//                        loads), the version and the manifest of EXE
//   quit                 end the program if it still runs, and the driver
// Texts are given as UTF-8. Every wait polls with a 1 ms sleep.
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Quote(std::wstring_view wide) {
    std::string in = Utf8(wide), out = "\"";
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            wsprintfA(buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Num(long long v) {
    return std::to_string(v);
}
std::string Bool(bool v) {
    return v ? "true" : "false";
}

std::wstring TextOf(HWND window) {
    wchar_t buf[1024];
    int n = GetWindowTextW(window, buf, 1024);
    return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring ClassOf(HWND window) {
    wchar_t buf[256];
    int n = GetClassNameW(window, buf, 256);
    return std::wstring(buf, n > 0 ? n : 0);
}

struct App {
    PROCESS_INFORMATION pi{};
    bool running = false;
} app;

DWORD PidOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// The program's top-level windows: message boxes (#32770) or the main window.
struct TopLevelSearch {
    bool box, visibleOnly;
    HWND found;
};

BOOL CALLBACK MatchTopLevel(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<TopLevelSearch*>(param);
    if (PidOf(window) != app.pi.dwProcessId) return TRUE;
    if ((ClassOf(window) == L"#32770") != s->box) return TRUE;
    if (s->visibleOnly && !IsWindowVisible(window)) return TRUE;
    if (!s->box && ClassOf(window) == L"IME") return TRUE;
    s->found = window;
    return FALSE;
}

HWND FindTopLevel(bool box, bool visibleOnly) {
    TopLevelSearch search{box, visibleOnly, nullptr};
    EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND MainWindow() {
    return FindTopLevel(false, false);
}

template <typename F>
bool WaitUntil(DWORD ms, F done) {
    DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start > ms) return false;
        Sleep(1);
    }
}

HWND FocusOf(HWND main) {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

int FocusId(HWND main) {
    HWND focus = FocusOf(main);
    if (focus == nullptr) return 0;
    if (focus == main) return -1;
    return GetDlgCtrlID(focus);
}

std::string Error(const std::string& what) {
    return "{\"ok\":false,\"error\":\"" + what + "\"}";
}

std::string Start(const std::vector<std::wstring>& args) {
    if (args.size() < 3) return Error("start EXE DIR");
    std::wstring line = L"\"" + args[1] + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    if (!CreateProcessW(args[1].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        args[2].c_str(), &si, &app.pi))
        return Error("CreateProcessW failed " + Num(GetLastError()));
    app.running = true;
    return "{\"ok\":true,\"pid\":" + Num(app.pi.dwProcessId) + "}";
}

std::string RectJson(const RECT& r) {
    return std::string("[") + Num(r.left) + "," + Num(r.top) + "," + Num(r.right) + "," +
           Num(r.bottom) + "]";
}

std::string BoxJson(HWND box) {
    std::string buttons = "[";
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) != L"Button" && ClassOf(child) != L"BUTTON") continue;
        if (!IsWindowVisible(child)) continue;
        if (buttons.size() > 1) buttons += ",";
        buttons += Quote(TextOf(child));
    }
    buttons += "]";
    HWND main = MainWindow();
    HWND owner = GetWindow(box, GW_OWNER);
    RECT rect{};
    GetWindowRect(box, &rect);
    return "{\"ok\":true,\"title\":" + Quote(TextOf(box)) + ",\"rect\":" + RectJson(rect) +
           ",\"text\":" + Quote(TextOf(GetDlgItem(box, 0xFFFF))) + ",\"buttons\":" + buttons +
           ",\"owned\":" + Bool(owner != nullptr) +
           ",\"main_visible\":" + Bool(main && IsWindowVisible(main)) +
           ",\"main_enabled\":" + Bool(main && IsWindowEnabled(main)) + "}";
}

std::string State() {
    HWND main = MainWindow();
    if (!main) return Error("no main window");
    RECT rect{};
    GetWindowRect(main, &rect);
    RECT client{};
    GetClientRect(main, &client);
    MapWindowPoints(main, nullptr, reinterpret_cast<POINT*>(&client), 2);
    std::string buttons = "[";
    for (HWND child = GetWindow(main, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&r), 2);
        if (buttons.size() > 1) buttons += ",";
        buttons += "{\"id\":" + Num(GetDlgCtrlID(child)) + ",\"class\":" + Quote(ClassOf(child)) +
                   ",\"text\":" + Quote(TextOf(child)) +
                   ",\"style\":" + Num(GetWindowLongW(child, GWL_STYLE)) +
                   ",\"exstyle\":" + Num(GetWindowLongW(child, GWL_EXSTYLE)) +
                   ",\"rect\":" + RectJson(r) + ",\"visible\":" + Bool(IsWindowVisible(child)) +
                   ",\"enabled\":" + Bool(IsWindowEnabled(child)) + "}";
    }
    buttons += "]";
    return "{\"ok\":true,\"title\":" + Quote(TextOf(main)) + ",\"rect\":" + RectJson(rect) +
           ",\"client\":" + RectJson(client) +
           ",\"style\":" + Num(GetWindowLongW(main, GWL_STYLE)) +
           ",\"exstyle\":" + Num(GetWindowLongW(main, GWL_EXSTYLE)) +
           ",\"class\":" + Quote(ClassOf(main)) +
           ",\"owner\":" + Bool(GetWindow(main, GW_OWNER) != nullptr) +
           ",\"visible\":" + Bool(IsWindowVisible(main)) +
           ",\"enabled\":" + Bool(IsWindowEnabled(main)) + ",\"focus\":" + Num(FocusId(main)) +
           ",\"foreground\":" + Bool(GetForegroundWindow() == main) + ",\"screen\":[" +
           Num(GetSystemMetrics(SM_CXSCREEN)) + "," + Num(GetSystemMetrics(SM_CYSCREEN)) +
           "],\"buttons\":" + buttons + "}";
}

// A screen DC, released when it goes.
struct ScreenDc {
    HDC dc = GetDC(nullptr);
    ScreenDc() = default;
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    ~ScreenDc() {
        if (dc) ReleaseDC(nullptr, dc);
    }
};

std::string TextExtent(int id) {
    HWND main = MainWindow();
    HWND button = main ? GetDlgItem(main, id) : nullptr;
    if (!button) return Error("no such button");
    // A font handle of another process is usable here only where the system
    // shares GDI handles; GetObjectW says whether it is.
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(button, WM_GETFONT, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
    HFONT font = reinterpret_cast<HFONT>(answer);
    LOGFONTW logFont{};
    const char* source = "button";
    if (font == nullptr || GetObjectW(font, sizeof(logFont), &logFont) != sizeof(logFont)) {
        font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
        source = "stock";
        if (GetObjectW(font, sizeof(logFont), &logFont) != sizeof(logFont)) return Error("no font");
    }
    ScreenDc screen;
    if (!screen.dc) return Error("no screen DC");
    HGDIOBJ old = SelectObject(screen.dc, font);
    const std::wstring text = TextOf(button);
    SIZE extent{};
    BOOL measured =
        GetTextExtentPoint32W(screen.dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(screen.dc, old);
    if (!measured) return Error("GetTextExtentPoint32W failed " + Num(GetLastError()));
    return std::string("{\"ok\":true,\"text\":") + Quote(text) + ",\"extent\":[" + Num(extent.cx) +
           "," + Num(extent.cy) + "],\"font\":\"" + source +
           "\",\"height\":" + Num(logFont.lfHeight) + ",\"face\":" + Quote(logFont.lfFaceName) +
           "}";
}

void AddKey(std::vector<INPUT>& inputs, WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(in);
}

std::string Key(std::wstring name) {
    HWND main = MainWindow();
    if (!main) return Error("no main window");
    std::vector<WORD> modifiers;
    for (;;) {
        if (name.rfind(L"shift-", 0) == 0) {
            modifiers.push_back(VK_SHIFT);
            name.erase(0, 6);
        } else if (name.rfind(L"alt-", 0) == 0) {
            modifiers.push_back(VK_MENU);
            name.erase(0, 4);
        } else if (name.rfind(L"ctrl-", 0) == 0) {
            modifiers.push_back(VK_CONTROL);
            name.erase(0, 5);
        } else {
            break;
        }
    }
    static const struct {
        const wchar_t* name;
        WORD vk;
    } kKeys[] = {{L"tab", VK_TAB},       {L"space", VK_SPACE}, {L"return", VK_RETURN},
                 {L"escape", VK_ESCAPE}, {L"left", VK_LEFT},   {L"right", VK_RIGHT},
                 {L"up", VK_UP},         {L"down", VK_DOWN},   {L"f1", VK_F1},
                 {L"f4", VK_F4}};
    WORD vk = 0;
    for (const auto& k : kKeys) {
        if (name == k.name) vk = k.vk;
    }
    if (vk == 0) return Error("unknown key");
    SetForegroundWindow(main);
    WaitUntil(1000, [&] { return GetForegroundWindow() == main; });
    std::vector<INPUT> inputs;
    for (WORD m : modifiers) AddKey(inputs, m, false);
    AddKey(inputs, vk, false);
    AddKey(inputs, vk, true);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) AddKey(inputs, *m, true);
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    return "{\"ok\":" + Bool(sent == inputs.size()) + "}";
}

std::string Resources(const std::wstring& exe) {
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return Error("cannot load");
    std::string icons = "[";
    if (HRSRC group = FindResourceW(module, L"DEFAULT_ICON", RT_GROUP_ICON)) {
        const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
        WORD count = *reinterpret_cast<const WORD*>(data + 4);
        for (WORD i = 0; i < count; ++i) {
            const BYTE* entry = data + 6 + 14 * i;  // GRPICONDIRENTRY
            int width = entry[0] ? entry[0] : 256, height = entry[1] ? entry[1] : 256;
            int colors = entry[2], bits = *reinterpret_cast<const WORD*>(entry + 6);
            if (icons.size() > 1) icons += ",";
            icons += std::string("[") + Num(width) + "," + Num(height) + "," + Num(colors) + "," +
                     Num(bits) + "]";
        }
    }
    icons += "]";
    std::string loads = "[";
    for (int size : {16, 32, 48}) {
        HANDLE icon = LoadImageW(module, L"DEFAULT_ICON", IMAGE_ICON, size, size, 0);
        if (loads.size() > 1) loads += ",";
        loads += Bool(icon != nullptr);
        if (icon) DestroyIcon(static_cast<HICON>(icon));
    }
    loads += "]";
    std::string manifest;
    if (HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
        const char* text = static_cast<const char*>(LockResource(LoadResource(module, res)));
        manifest.assign(text, SizeofResource(module, res));
    }
    FreeLibrary(module);
    std::string version;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (size && GetFileVersionInfoW(exe.c_str(), 0, size, block.data()) &&
        VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize)) {
        version =
            Num(HIWORD(fixed->dwFileVersionMS)) + "." + Num(LOWORD(fixed->dwFileVersionMS)) + "." +
            Num(HIWORD(fixed->dwFileVersionLS)) + "." + Num(LOWORD(fixed->dwFileVersionLS)) + "/" +
            Num(HIWORD(fixed->dwProductVersionMS)) + "." + Num(LOWORD(fixed->dwProductVersionMS)) +
            "." + Num(HIWORD(fixed->dwProductVersionLS)) + "." +
            Num(LOWORD(fixed->dwProductVersionLS));
    }
    return "{\"ok\":true,\"icons\":" + icons + ",\"loads\":" + loads +
           ",\"version\":" + Quote(Wide(version)) + ",\"manifest\":" + Quote(Wide(manifest)) + "}";
}

std::string Run(const std::vector<std::wstring>& args) {
    const std::wstring& verb = args[0];
    auto ms = [&](std::size_t i) -> DWORD {
        return args.size() > i ? static_cast<DWORD>(_wtoi(args[i].c_str())) : 10000;
    };
    if (verb == L"start") return Start(args);
    if (verb == L"resources" && args.size() > 1) return Resources(args[1]);
    if (!app.running) return Error("not started");
    if (verb == L"main-visible") {
        HWND main = FindTopLevel(false, true);
        return "{\"ok\":true,\"visible\":" + Bool(main != nullptr) + "}";
    }
    if (verb == L"wait-window") {
        HWND main = nullptr;
        if (!WaitUntil(ms(1), [&] { return (main = FindTopLevel(false, true)) != nullptr; }))
            return Error("no visible main window");
        return "{\"ok\":true}";
    }
    if (verb == L"wait-box") {
        HWND box = nullptr;
        if (!WaitUntil(ms(1), [&] {
                box = FindTopLevel(true, true);
                return box && !TextOf(GetDlgItem(box, 0xFFFF)).empty();
            }))
            return Error("no message box");
        return BoxJson(box);
    }
    if (verb == L"no-box") {
        bool came = WaitUntil(ms(1), [&] { return FindTopLevel(true, true) != nullptr; });
        return "{\"ok\":" + Bool(!came) + "}";
    }
    if (verb == L"press-ok") {
        HWND box = FindTopLevel(true, true);
        if (!box) return Error("no message box");
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        if (!WaitUntil(ms(1), [&] { return !IsWindow(box) || !IsWindowVisible(box); }))
            return Error("box stays");
        return "{\"ok\":true}";
    }
    if (verb == L"state") return State();
    if (verb == L"wait-focus" && args.size() > 1) {
        int want = _wtoi(args[1].c_str());
        HWND main = MainWindow();
        if (!main) return Error("no main window");
        bool got = WaitUntil(ms(2), [&] { return FocusId(main) == want; });
        return "{\"ok\":" + Bool(got) + ",\"focus\":" + Num(FocusId(main)) + "}";
    }
    if (verb == L"click" && args.size() > 1) {
        HWND main = MainWindow();
        HWND button = main ? GetDlgItem(main, _wtoi(args[1].c_str())) : nullptr;
        if (!button) return Error("no such button");
        PostMessageW(button, BM_CLICK, 0, 0);
        return "{\"ok\":true}";
    }
    if (verb == L"key" && args.size() > 1) return Key(args[1]);
    if (verb == L"text-extent" && args.size() > 1) return TextExtent(_wtoi(args[1].c_str()));
    if (verb == L"wait-exit") {
        if (WaitForSingleObject(app.pi.hProcess, ms(1)) != WAIT_OBJECT_0)
            return "{\"ok\":true,\"exited\":false}";
        DWORD code = 0;
        GetExitCodeProcess(app.pi.hProcess, &code);
        return "{\"ok\":true,\"exited\":true,\"code\":" + Num(static_cast<int>(code)) + "}";
    }
    return Error("unknown command");
}

bool ReadLine(HANDLE in, std::string& line) {
    line.clear();
    char c;
    DWORD n = 0;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
    return !line.empty();
}

void WriteLine(HANDLE out, const std::string& text) {
    std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    FlushFileBuffers(out);
}

}  // namespace

int wmain() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string line;
    while (ReadLine(in, line)) {
        std::vector<std::wstring> args;
        std::wstring wide = Wide(line);
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = wide.find(L'\t', start);
            args.push_back(wide.substr(start, tab - start));
            if (tab == std::wstring::npos) break;
            start = tab + 1;
        }
        if (args[0].empty()) continue;
        if (args[0] == L"quit") break;
        WriteLine(out, Run(args));
    }
    if (app.running && WaitForSingleObject(app.pi.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(app.pi.hProcess, 99);
        WaitForSingleObject(app.pi.hProcess, 5000);
    }
    WriteLine(out, "{\"ok\":true,\"bye\":true}");
    return 0;
}
