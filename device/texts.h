#pragma once
// What the device actions run and say, as code page 936 bytes.

#include <string_view>

namespace device::texts {

inline constexpr std::string_view kGetState = "adb get-state";
inline constexpr std::string_view kGetSerialNo = "adb get-serialno";
inline constexpr std::string_view kDisableCommand =
    "adb shell pm disable-user com.huawei.android.hwouc";
inline constexpr std::string_view kEnableCommand = "adb shell pm enable com.huawei.android.hwouc";

// "disabled" is what pm prints when disable-user succeeds ("... new state:
// disabled-user"). For enable only the full confirmation counts: since Android 11
// every failure says "Exception occurred while executing 'enable':".
inline constexpr std::string_view kDisabledNeedle = "disabled";
inline constexpr std::string_view kEnabledNeedle = "new state: enabled";

// 连接失败！请检查是否开启USB调试  或 数据线损坏 (47 bytes)
inline constexpr std::string_view kStartUpFailure =
    "\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC\xA3\xA1\xC7\xEB\xBC\xEC\xB2\xE9\xCA\xC7\xB7\xF1\xBF\xAA"
    "\xC6\xF4USB\xB5\xF7\xCA\xD4  \xBB\xF2 \xCA\xFD\xBE\xDD\xCF\xDF\xCB\xF0\xBB\xB5 ";
// 连接失败！请检查是否开启USB调试  或 数据线是否损坏 (51 bytes)
inline constexpr std::string_view kButtonFailure =
    "\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC\xA3\xA1\xC7\xEB\xBC\xEC\xB2\xE9\xCA\xC7\xB7\xF1\xBF\xAA"
    "\xC6\xF4USB\xB5\xF7\xCA\xD4  \xBB\xF2 \xCA\xFD\xBE\xDD\xCF\xDF\xCA\xC7\xB7\xF1\xCB\xF0"
    "\xBB\xB5 ";
// "        设备连接成功！" (22 bytes) and "  设备连接成功！" (16 bytes)
inline constexpr std::string_view kStartUpSuffix =
    "        \xC9\xE8\xB1\xB8\xC1\xAC\xBD\xD3\xB3\xC9\xB9\xA6\xA3\xA1";
inline constexpr std::string_view kButtonSuffix =
    "  \xC9\xE8\xB1\xB8\xC1\xAC\xBD\xD3\xB3\xC9\xB9\xA6\xA3\xA1";
// 设备序列号： (12 bytes)
inline constexpr std::string_view kTitlePrefix = "\xC9\xE8\xB1\xB8\xD0\xF2\xC1\xD0\xBA\xC5\xA3\xBA";

// 禁用成功, 禁用失败, 启用成功, 启用失败 (8 bytes each)
inline constexpr std::string_view kDisableSuccess = "\xBD\xFB\xD3\xC3\xB3\xC9\xB9\xA6";
inline constexpr std::string_view kDisableFailure = "\xBD\xFB\xD3\xC3\xCA\xA7\xB0\xDC";
inline constexpr std::string_view kEnableSuccess = "\xC6\xF4\xD3\xC3\xB3\xC9\xB9\xA6";
inline constexpr std::string_view kEnableFailure = "\xC6\xF4\xD3\xC3\xCA\xA7\xB0\xDC";

}  // namespace device::texts
