// The program's entry, its only window with the three buttons, and the
// Windows side of the device actions: the runner and the two UI operations.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/run_directory.h"
#include "app/startup_routine.h"
#include "app/texts.h"
#include "base/win32/system_dll.h"
#include "command/runner.h"
#include "device/device.h"
#include "tools/deploy_tools.h"
#include "tools/tool_files.h"

namespace app {
namespace {

constexpr wchar_t kWindowClass[] = L"UpdateSwitchMainWindow";
constexpr int kWindowWidth = 326;
constexpr int kWindowHeight = 155;
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPSIBLINGS |
                               BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE;

// With IsDialogMessage in the loop, ESC and ENTER arrive as IDCANCEL (2) and
// IDOK (1), so no button may carry either id.
enum ButtonId : int { kCheckButton = 101, kDisableButton = 102, kEnableButton = 103 };

struct ButtonLayout {
    ButtonId id;
    int left;
    std::string_view caption;
};
// 按钮1, 按钮2, 按钮3, left to right; each 80 x 32 at top 40.
constexpr ButtonLayout kButtons[] = {
    {kCheckButton, 24, texts::kCheckCaption},
    {kDisableButton, 120, texts::kDisableCaption},
    {kEnableButton, 216, texts::kEnableCaption},
};
constexpr int kButtonTop = 40;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 32;

// Every size and place above is in pixels at 96 DPI. The manifest declares the
// program DPI-aware (system-aware: one DPI for the whole session), so the
// system does not stretch the window while its font grows with the DPI; the
// window scales its own layout by its DPI instead, and is at 96 DPI exactly
// as laid out above.
constexpr int kLayoutDpi = 96;

// The values that live as long as the process.
std::wstring runDirectory;
HWND mainWindow = nullptr;
HWND buttons[3] = {};
HWND lastFocusedButton = nullptr;
HFONT windowFont = nullptr;

// Our texts are code page 936 bytes whatever the system's ANSI code page is; the runner's
// conversion is the one place that reads them.
std::wstring FromCodePage936(std::string_view text) {
    base::ByteBuffer utf16 = command::TextToUtf16(text, true);
    std::wstring wide(utf16.size() / 2, L'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<wchar_t>(utf16[2 * i] | (utf16[2 * i + 1] << 8));
    }
    return wide;
}

// The screen's device context for the time of one query.
class ScreenDc {
  public:
    ScreenDc() : dc_(::GetDC(nullptr)) {}
    ~ScreenDc() {
        if (dc_ != nullptr) ::ReleaseDC(nullptr, dc_);
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC get() const { return dc_; }

  private:
    HDC dc_;
};

// The window's DPI: GetDpiForWindow where the system has it (Windows 10 1607
// and later; looked up at run time, so the program still starts on older
// systems), else the screen's logical pixels per inch.
int DpiOf(HWND window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
        auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
        if (getDpiForWindow != nullptr) {
            if (UINT dpi = getDpiForWindow(window); dpi > 0) return static_cast<int>(dpi);
        }
    }
    ScreenDc screen;
    const int dpi = screen.get() ? ::GetDeviceCaps(screen.get(), LOGPIXELSX) : 0;
    return dpi > 0 ? dpi : kLayoutDpi;
}

bool IsOurButton(HWND window) {
    for (HWND button : buttons)
        if (window != nullptr && window == button) return true;
    return false;
}

void NoteFocus() {
    HWND focus = ::GetFocus();
    if (IsOurButton(focus)) lastFocusedButton = focus;
}

void FocusLastButton() {
    ::SetFocus(lastFocusedButton ? lastFocusedButton : buttons[0]);
}

// An ownerless task-modal box hands the activation back to nobody when it
// closes, which would leave the keyboard dead; take it back ourselves.
void ReactivateMainWindow() {
    if (mainWindow == nullptr || !::IsWindowVisible(mainWindow)) return;
    ::SetForegroundWindow(mainWindow);
    ::SetActiveWindow(mainWindow);
    FocusLastButton();
}

void ShowMessage(std::string_view text) {
    ::MessageBoxW(nullptr, FromCodePage936(text).c_str(),
                  FromCodePage936(texts::kMessageTitle).c_str(), MB_OK | MB_TASKMODAL);
    ReactivateMainWindow();
}

void SetWindowTitle(std::string_view text) {
    ::SetWindowTextW(mainWindow, FromCodePage936(text).c_str());
}

class ConsoleRunner : public device::CommandRunner {
  public:
    std::string RunConsoleCommand(std::string_view command) override {
        return command::RunConsoleCommand(command);
    }
};

class MainWindowUi : public device::UserInterface {
  public:
    void ShowMessage(std::string_view text) override { app::ShowMessage(text); }
    void SetWindowTitle(std::string_view text) override { app::SetWindowTitle(text); }
};

void OnButtonClicked(int id) {
    ConsoleRunner runner;
    MainWindowUi ui;
    switch (id) {
        case kCheckButton:
            device::CheckDeviceConnection(device::ConnectionCheckVariant::Button, runner, ui);
            break;
        case kDisableButton:
            device::SetUpdatePackageState(device::UpdatePackageAction::Disable, runner, ui);
            break;
        case kEnableButton:
            device::SetUpdatePackageState(device::UpdatePackageAction::Enable, runner, ui);
            break;
    }
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wParam) == IDCANCEL) {  // ESC, by way of IsDialogMessage
                ::SendMessageW(window, WM_CLOSE, 0, 0);
            } else if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
                OnButtonClicked(LOWORD(wParam));
            }
            return 0;
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE)
                NoteFocus();
            else
                FocusLastButton();
            return 0;
        case WM_SETFOCUS:
            FocusLastButton();
            return 0;
        case WM_SETFONT:  // kept for WM_GETFONT, as controls do
            windowFont = reinterpret_cast<HFONT>(wParam);
            return 0;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(windowFont);
        case WM_DESTROY:
            mainWindow = nullptr;
            ::PostQuitMessage(0);
            return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void InitRunDirectory() {
    // The path may be longer than MAX_PATH: grow the buffer until it fits.
    std::vector<wchar_t> path(MAX_PATH);
    DWORD length = 0;
    for (;;) {
        length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size() || path.size() >= 32768 * 2) break;
        path.resize(path.size() * 2);
    }
    std::u16string cut = CutAtLastSeparator(
        std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), length));
    runDirectory.assign(cut.begin(), cut.end());
    ::SetCurrentDirectoryW(runDirectory.c_str());
}

bool CreateMainWindow(HINSTANCE instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&windowClass)) return false;

    // The window is created at its 96-DPI size first: only a window can say
    // which DPI it has. Then it is sized for that DPI and centred.
    mainWindow = ::CreateWindowExW(0, kWindowClass, L"", kWindowStyle, 50, 50, kWindowWidth,
                                   kWindowHeight, nullptr, nullptr, instance, nullptr);
    if (mainWindow == nullptr) return false;
    const int dpi = DpiOf(mainWindow);
    auto scale = [dpi](int pixels) { return ::MulDiv(pixels, dpi, kLayoutDpi); };
    const int width = scale(kWindowWidth);
    const int height = scale(kWindowHeight);
    // Signed division that truncates toward zero, as C++ division does.
    const int left = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    ::MoveWindow(mainWindow, left, top, width, height, FALSE);

    auto icon = [&](int widthMetric, int heightMetric) {
        return reinterpret_cast<LPARAM>(::LoadImageW(instance, L"DEFAULT_ICON", IMAGE_ICON,
                                                     ::GetSystemMetrics(widthMetric),
                                                     ::GetSystemMetrics(heightMetric), 0));
    };
    ::SendMessageW(mainWindow, WM_SETICON, ICON_BIG, icon(SM_CXICON, SM_CYICON));
    ::SendMessageW(mainWindow, WM_SETICON, ICON_SMALL, icon(SM_CXSMICON, SM_CYSMICON));
    const WPARAM font = reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT));
    ::SendMessageW(mainWindow, WM_SETFONT, font, FALSE);

    for (std::size_t i = 0; i < std::size(kButtons); ++i) {
        const ButtonLayout& b = kButtons[i];
        buttons[i] = ::CreateWindowExW(
            0, L"BUTTON", FromCodePage936(b.caption).c_str(), kButtonStyle, scale(b.left),
            scale(kButtonTop), scale(kButtonWidth), scale(kButtonHeight), mainWindow,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(b.id)), instance, nullptr);
        if (buttons[i] == nullptr) return false;
        ::SendMessageW(buttons[i], WM_SETFONT, font, FALSE);
    }
    return true;
}

// Keys that must not reach the dialog manager. ENTER does nothing (the dialog
// manager would click the focused button with it), nor do the arrows (it would
// move the focus within the buttons' group) and F1. TAB, SPACE and ESC count
// only without Ctrl and Shift, Shift+TAB being the one named combination; a
// SPACE whose key-down never arrived clicks nothing. Keys pressed with Alt are
// system keys and stay the system's: Alt+F4 closes the window.
bool KeyDoesNothing(const MSG& message) {
    const bool key = message.message == WM_KEYDOWN || message.message == WM_KEYUP;
    switch (message.wParam) {
        case VK_RETURN:
            return key || message.message == WM_CHAR;
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN:
        case VK_F1:
            return key;
        case VK_TAB:
        case VK_SPACE:
        case VK_ESCAPE: {
            if (message.message != WM_KEYDOWN) return false;
            const bool ctrl = ::GetKeyState(VK_CONTROL) < 0;
            const bool shift = ::GetKeyState(VK_SHIFT) < 0;
            return ctrl || (shift && message.wParam != VK_TAB);
        }
        default:
            return false;
    }
}

void RunMessageLoop() {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (KeyDoesNothing(message)) continue;
        if (mainWindow == nullptr || !::IsDialogMessageW(mainWindow, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        NoteFocus();
    }
}

}  // namespace

int RunProgram(HINSTANCE instance) {
    InitRunDirectory();
    if (!CreateMainWindow(instance)) {
        ::MessageBoxW(nullptr, FromCodePage936(texts::kCreateFailure).c_str(),
                      FromCodePage936(texts::kMessageTitle).c_str(), MB_OK | MB_ICONERROR);
        return -1;
    }
    // The created event: it has run to its end before the window is first shown.
    {
        ConsoleRunner runner;
        MainWindowUi ui;
        StartupRoutine([] { tools::DeployTools(runDirectory, tools::ToolFiles()); }, runner, ui);
    }
    ::ShowWindow(mainWindow, SW_SHOW);
    ::SetForegroundWindow(mainWindow);
    RunMessageLoop();
    return 0;
}

}  // namespace app

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // Before anything else: no DLL from the folder we run from (see system_dll.h).
    base::RestrictDllSearch();
    return app::RunProgram(instance);
}
