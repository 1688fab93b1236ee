#pragma once
// What the main window shows, as code page 936 bytes.

#include <string_view>

namespace app::texts {

// 信息： (the colon is the full-width one, A3 BA)
inline constexpr std::string_view kMessageTitle = "\xD0\xC5\xCF\xA2\xA3\xBA";
// 初始化连接, 禁用系统更新, 启用系统更新: the captions of 按钮1, 按钮2, 按钮3
inline constexpr std::string_view kCheckCaption = "\xB3\xF5\xCA\xBC\xBB\xAF\xC1\xAC\xBD\xD3";
inline constexpr std::string_view kDisableCaption =
    "\xBD\xFB\xD3\xC3\xCF\xB5\xCD\xB3\xB8\xFC\xD0\xC2";
inline constexpr std::string_view kEnableCaption =
    "\xC6\xF4\xD3\xC3\xCF\xB5\xCD\xB3\xB8\xFC\xD0\xC2";
// 运行时错误：无法创建主窗口。
inline constexpr std::string_view kCreateFailure =
    "\xD4\xCB\xD0\xD0\xCA\xB1\xB4\xED\xCE\xF3\xA3\xBA\xCE\xDE\xB7\xA8\xB4\xB4\xBD\xA8\xD6\xF7"
    "\xB4\xB0\xBF\xDA\xA1\xA3";

}  // namespace app::texts
