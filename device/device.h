#pragma once
// The device actions: the connection check with the serial-number title and
// the switch of the update package. They reach adb only through a
// CommandRunner and the user only through a UserInterface, so they are the
// same code in the program and in the tests. Texts are code page 936 bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace device {

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // Everything that the command printed; the empty text when nothing came.
    virtual std::string RunConsoleCommand(std::string_view command) = 0;
};

class UserInterface {
  public:
    virtual ~UserInterface() = default;
    virtual void ShowMessage(std::string_view text) = 0;
    virtual void SetWindowTitle(std::string_view text) = 0;
};

enum class ConnectionCheckVariant { StartUp, Button };
enum class UpdatePackageAction { Disable, Enable };

// The 1-based byte position of the needle's first occurrence in the text, or
// -1. Byte for byte, no case folding; a match never starts on the second byte
// of a double-byte character. Both texts end at their first zero byte.
std::int32_t FindText(std::string_view text, std::string_view needle);

// Whether the output of "adb get-state" names one usable phone: one of its
// lines (closed by LF, CR LF or the end of the text) is exactly "device" or
// "Device". Error texts such as "device offline" hold the word but do not count.
bool ReportsConnectedDevice(std::string_view getStateOutput);

// Whether the package manager's output confirms the action.
bool ConfirmsUpdatePackageState(UpdatePackageAction action, std::string_view pmOutput);

// Runs "adb get-state" and, when a phone is connected, "adb get-serialno";
// ends in exactly one ShowMessage (failure) or one SetWindowTitle (serial).
void CheckDeviceConnection(ConnectionCheckVariant variant, CommandRunner& runner,
                           UserInterface& ui);

// Runs the action's pm command and tells the outcome in one ShowMessage.
void SetUpdatePackageState(UpdatePackageAction action, CommandRunner& runner, UserInterface& ui);

}  // namespace device
