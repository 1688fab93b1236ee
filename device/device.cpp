/*
 * Decides from adb command output whether a phone is connected and whether a pm action took
 * effect, and reports each outcome with one user interface call. The actions run commands through
 * the CommandRunner and keep no state. The checks cut texts at the first zero byte, then either
 * match whole lines or search with FindText.
 */
#include "device/device.h"

#include "device/texts.h"

namespace device {
namespace {

// find gives npos when there is no zero byte, and substr then keeps the whole text.
std::string_view BeforeZero(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

}  // namespace

std::int32_t FindText(std::string_view text, std::string_view needle) {
    text = BeforeZero(text);
    needle = BeforeZero(needle);
    const std::size_t n = text.size();
    const std::size_t m = needle.size();
    // An empty needle matches at position 1 of any non-empty text, while an empty text finds
    // nothing.
    if (m == 0) return n > 0 ? 1 : -1;
    if (n < m) return -1;
    std::size_t i = 0;
    std::size_t r = n;
    while (r >= m) {
        if (text.compare(i, m, needle) == 0) return static_cast<std::int32_t>(i + 1);
        // A byte of 0x80 or more is read as the lead of a two-byte character and both bytes are
        // skipped, so no match is tried from the second one.
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            if (i + 1 >= n) return -1;  // a lead byte right before the end
            i += 2;
            r -= 2;
        } else {
            i += 1;
            r -= 1;
        }
    }
    return -1;
}

bool ReportsConnectedDevice(std::string_view output) {
    output = BeforeZero(output);
    while (true) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // Only one CR right before the LF is dropped, so a line ending CR CR LF keeps a CR and
        // does not count.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line == "device" || line == "Device") return true;
        if (end == std::string_view::npos) return false;
        output.remove_prefix(end + 1);
    }
}

bool ConfirmsUpdatePackageState(UpdatePackageAction action, std::string_view pmOutput) {
    std::string_view needle =
        action == UpdatePackageAction::Disable ? texts::kDisabledNeedle : texts::kEnabledNeedle;
    return FindText(pmOutput, needle) != -1;
}

void CheckDeviceConnection(ConnectionCheckVariant variant, CommandRunner& runner,
                           UserInterface& ui) {
    const bool startUp = variant == ConnectionCheckVariant::StartUp;
    if (!ReportsConnectedDevice(runner.RunConsoleCommand(texts::kGetState))) {
        ui.ShowMessage(startUp ? texts::kStartUpFailure : texts::kButtonFailure);
        return;
    }
    std::string title(texts::kTitlePrefix);
    // The serial output is used untrimmed, so a trailing CR LF stays in the title, and empty
    // output adds nothing between prefix and suffix.
    title += BeforeZero(runner.RunConsoleCommand(texts::kGetSerialNo));
    title += startUp ? texts::kStartUpSuffix : texts::kButtonSuffix;
    ui.SetWindowTitle(title);
}

void SetUpdatePackageState(UpdatePackageAction action, CommandRunner& runner, UserInterface& ui) {
    const bool disable = action == UpdatePackageAction::Disable;
    std::string output =
        runner.RunConsoleCommand(disable ? texts::kDisableCommand : texts::kEnableCommand);
    if (ConfirmsUpdatePackageState(action, output))
        ui.ShowMessage(disable ? texts::kDisableSuccess : texts::kEnableSuccess);
    else
        ui.ShowMessage(disable ? texts::kDisableFailure : texts::kEnableFailure);
}

}  // namespace device
