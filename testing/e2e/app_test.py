"""UpdateSwitch.exe end to end under Wine, with the scripted stand-in adb next
to it and the Win32 test driver working its window."""

import unittest

import harness
from app_lib import (CHECK_BUTTON, DISABLE, DISABLE_BUTTON, ENABLE, ENABLE_BUTTON, GET_SERIALNO,
                     GET_STATE, calls, set_reply, utility)

TITLE = "信息："
START_FAILURE = "连接失败！请检查是否开启USB调试  或 数据线损坏 "
BUTTON_FAILURE = "连接失败！请检查是否开启USB调试  或 数据线是否损坏 "
PREFIX = "设备序列号："
START_SUFFIX = "        设备连接成功！"
BUTTON_SUFFIX = "  设备连接成功！"

CONNECTED = [(GET_STATE, b"device\r\n"), (GET_SERIALNO, b"HWP30PRO0042\r\n")]

WS_VISIBLE, WS_CLIPSIBLINGS = 0x10000000, 0x04000000
WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX, WS_CLIPCHILDREN = 0x00C00000, 0x80000, 0x20000, 0x02000000
WS_CHILD, WS_TABSTOP = 0x40000000, 0x10000
BS_CENTER, BS_VCENTER, BS_MULTILINE, BS_TYPEMASK = 0x300, 0xC00, 0x2000, 0xF
WS_EX_WINDOWEDGE = 0x100


class StartUp(unittest.TestCase):
    def test_without_phone_the_box_comes_before_any_window(self):
        # Each of these says "no single usable phone"; most hold "device".
        for state in (b"error: no devices/emulators found\r\n", b"error: device offline\r\n",
                      b"unknown\r\n"):
            with self.subTest(state=state), utility([(GET_STATE, b"", state, 1)]) as (folder, d):
                box = d.ok("wait-box", 20000)
                self.assertEqual((box["title"], box["text"]), (TITLE, START_FAILURE))
                self.assertEqual(len(box["buttons"]), 1)
                self.assertFalse(box["owned"])
                self.assertFalse(box["main_visible"])
                self.assertFalse(d.ok("main-visible")["visible"])
                d.ok("press-ok", 5000)
                d.ok("wait-window", 10000)
                self.assertEqual(d.ok("state")["title"], "")
                self.assertEqual(calls(folder), [GET_STATE])

    def test_with_phone_the_window_opens_with_the_serial_title(self):
        with utility(CONNECTED) as (folder, d):
            d.ok("wait-window", 20000)
            self.assertTrue(d.ok("no-box", 300)["ok"])
            state = d.ok("state")
            self.assertEqual(state["title"], PREFIX + "HWP30PRO0042\r\n" + START_SUFFIX)
            self.assertEqual(calls(folder), [GET_STATE, GET_SERIALNO])
            self.assertTrue(d.ok("wait-focus", CHECK_BUTTON, 5000)["ok"])

    def test_window_geometry_styles_buttons_and_resources(self):
        with utility(CONNECTED) as (folder, d):
            d.ok("wait-window", 20000)
            s = d.ok("state")
            width, height = s["screen"]
            left, top = int((width - 326) / 2), int((height - 155) / 2)
            self.assertEqual(s["rect"], [left, top, left + 326, top + 155])
            self.assertEqual(s["style"] & ~(WS_VISIBLE | WS_CLIPSIBLINGS),
                             WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN)
            self.assertEqual(s["exstyle"] & ~WS_EX_WINDOWEDGE, 0)
            self.assertFalse(s["owner"])
            style = (WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPSIBLINGS | BS_CENTER | BS_VCENTER
                     | BS_MULTILINE)
            expected = [(CHECK_BUTTON, "初始化连接", [24, 40, 104, 72]),
                        (DISABLE_BUTTON, "禁用系统更新", [120, 40, 200, 72]),
                        (ENABLE_BUTTON, "启用系统更新", [216, 40, 296, 72])]
            got = [(b["id"], b["text"], b["rect"]) for b in s["buttons"]]
            self.assertEqual(got, expected)
            for b in s["buttons"]:
                self.assertEqual(b["class"].lower(), "button")
                self.assertEqual(b["style"], style, hex(b["style"]))  # a plain push button
                self.assertEqual(b["style"] & BS_TYPEMASK, 0)
                self.assertTrue(b["visible"] and b["enabled"])

            r = d.ok("resources", harness.winpath(folder / "UpdateSwitch.exe"))
            self.assertEqual(r["icons"], [[16, 16, 16, 4], [32, 32, 16, 4], [48, 48, 16, 4]])
            self.assertEqual(r["loads"], [True, True, True])
            self.assertEqual(r["version"], "1.0.0.5/1.0.0.5")
            for part in ('level="requireAdministrator"', 'uiAccess="false"',
                         'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                         ">true</dpiAware>", 'version="1.0.0.4"',
                         "e2011457-1546-43c5-a5fe-008deee3d3f0",
                         "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                         "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                         "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                         "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):
                self.assertIn(part, r["manifest"])


class Buttons(unittest.TestCase):
    def test_switch_and_check_outcomes(self):
        # One run of the program; the stand-in's reply changes before each click.
        cases = [
            (DISABLE_BUTTON, DISABLE,
             (b"Package com.huawei.android.hwouc new state: disabled-user\n",), "禁用成功"),
            (DISABLE_BUTTON, DISABLE, (b"", b"error: device not found\r\n", 1), "禁用失败"),
            (DISABLE_BUTTON, DISABLE,
             (b"", b"Exception occurred while executing 'disable-user':\n"
                   b"java.lang.IllegalArgumentException: Unknown package: "
                   b"com.huawei.android.hwouc\n", 255), "禁用失败"),
            (ENABLE_BUTTON, ENABLE,
             (b"Package com.huawei.android.hwouc new state: enabled\n",), "启用成功"),
            (ENABLE_BUTTON, ENABLE,
             (b"", b"Exception occurred while executing 'enable':\n"
                   b"java.lang.SecurityException: Shell cannot change component state for "
                   b"com.huawei.android.hwouc/null to 1\n", 255), "启用失败"),
            (ENABLE_BUTTON, ENABLE, (b"", b"error: more than one device/emulator\r\n", 1),
             "启用失败"),
            (ENABLE_BUTTON, ENABLE,  # a slow phone: the box waits for the command
             (b"Package com.huawei.android.hwouc new state: enabled\n", b"", 0, 700), "启用成功"),
            (CHECK_BUTTON, GET_STATE, (b"", b"error: device offline\r\n", 1), BUTTON_FAILURE),
        ]
        with utility(CONNECTED) as (folder, d):
            d.ok("wait-window", 20000)
            start_title = d.ok("state")["title"]
            expected_calls = [GET_STATE, GET_SERIALNO]
            for button, command, reply, message in cases:
                with self.subTest(button=button, reply=reply):
                    set_reply(folder, command, *reply)
                    d.ok("click", button)
                    box = d.ok("wait-box", 20000)
                    self.assertEqual((box["title"], box["text"]), (TITLE, message))
                    self.assertFalse(box["main_enabled"])  # task-modal
                    d.ok("press-ok", 5000)
                    expected_calls.append(command)
                    self.assertEqual(calls(folder), expected_calls)
                    self.assertTrue(d.ok("wait-focus", button, 5000)["ok"])
            # A failed check leaves the serial title in place...
            self.assertEqual(d.ok("state")["title"], start_title)
            # ...and a good one writes it with the button's shorter suffix.
            set_reply(folder, GET_STATE, b"device\r\n")
            set_reply(folder, GET_SERIALNO, b"SECOND\r\n")
            d.ok("click", CHECK_BUTTON)
            self.assertTrue(d.ok("no-box", 1500)["ok"])
            self.assertEqual(d.ok("state")["title"], PREFIX + "SECOND\r\n" + BUTTON_SUFFIX)
            self.assertEqual(calls(folder), expected_calls + [GET_STATE, GET_SERIALNO])


class Keyboard(unittest.TestCase):
    def test_tab_cycle_enter_space_and_escape(self):
        with utility(CONNECTED) as (folder, d):
            d.ok("wait-window", 20000)
            self.assertTrue(d.ok("wait-focus", CHECK_BUTTON, 5000)["ok"])
            steps = [("tab", DISABLE_BUTTON), ("tab", ENABLE_BUTTON), ("tab", CHECK_BUTTON),
                     ("shift-tab", ENABLE_BUTTON), ("shift-tab", DISABLE_BUTTON),
                     ("shift-tab", CHECK_BUTTON), ("shift-tab", ENABLE_BUTTON),
                     ("left", ENABLE_BUTTON), ("right", ENABLE_BUTTON), ("up", ENABLE_BUTTON),
                     ("down", ENABLE_BUTTON), ("f1", ENABLE_BUTTON), ("return", ENABLE_BUTTON),
                     # A key counts only without Ctrl and Shift, unless named so.
                     ("ctrl-tab", ENABLE_BUTTON), ("ctrl-shift-tab", ENABLE_BUTTON),
                     ("shift-space", ENABLE_BUTTON), ("ctrl-space", ENABLE_BUTTON),
                     ("shift-escape", ENABLE_BUTTON), ("ctrl-escape", ENABLE_BUTTON)]
            for key, focus in steps:
                d.ok("key", key)
                self.assertEqual(d.ok("wait-focus", focus, 3000)["focus"], focus, key)
            # ENTER and the modified SPACE clicked nothing; the modified ESC kept it open.
            self.assertTrue(d.ok("no-box", 700)["ok"])
            self.assertEqual(calls(folder), [GET_STATE, GET_SERIALNO])

            # SPACE clicks the focused button; after the box the focus is back
            # on it and the keyboard still works.
            set_reply(folder, ENABLE, b"Package com.huawei.android.hwouc new state: enabled\n")
            d.ok("key", "space")
            self.assertEqual(d.ok("wait-box", 20000)["text"], "启用成功")
            d.ok("press-ok", 5000)
            self.assertTrue(d.ok("wait-focus", ENABLE_BUTTON, 5000)["ok"])
            d.ok("key", "tab")
            self.assertTrue(d.ok("wait-focus", CHECK_BUTTON, 3000)["ok"])

            d.ok("key", "escape")
            self.assertEqual(d.ok("wait-exit", 10000), {"ok": True, "exited": True, "code": 0})

    def test_escape_right_after_start_without_phone(self):
        with utility([(GET_STATE, b"", b"error: no devices/emulators found\r\n", 1)]) as (f, d):
            d.ok("wait-box", 20000)
            d.ok("press-ok", 5000)
            d.ok("wait-window", 10000)
            self.assertTrue(d.ok("wait-focus", CHECK_BUTTON, 5000)["ok"])
            d.ok("key", "escape")
            self.assertEqual(d.ok("wait-exit", 10000), {"ok": True, "exited": True, "code": 0})

    def test_alt_f4_closes_with_exit_code_0(self):
        with utility(CONNECTED) as (folder, d):
            d.ok("wait-window", 20000)
            self.assertTrue(d.ok("wait-focus", CHECK_BUTTON, 5000)["ok"])
            d.ok("key", "alt-f4")
            self.assertEqual(d.ok("wait-exit", 10000), {"ok": True, "exited": True, "code": 0})


if __name__ == "__main__":
    unittest.main(verbosity=2)
