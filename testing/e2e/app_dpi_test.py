"""UpdateSwitch.exe at 100, 125 and 150 % scaling (96, 120 and 144 DPI) under
Wine: the window and its buttons grow with the DPI, and each button's caption
fits inside its button, twice over: its text extent in the program's font
(GetTextExtentPoint32W, through the test driver) against the button's
rectangle, and the ink on the screen, which must stand on one line clear of
the button's frame.

Each DPI gets a prefix of its own (a copy of the run's prefix, with
HKCU\\Control Panel\\Desktop\\LogPixels written before its wineserver starts,
since Wine reads the DPI once per session) and an X screen of its own, so that
its desktop neither hides nor takes the keyboard from the windows of suites
that run at the same time."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
from app_lib import CHECK_BUTTON, DISABLE_BUTTON, GET_SERIALNO, GET_STATE, Driver, set_reply

SCREEN = (1024, 768)
CAPTIONS = {101: "初始化连接", 102: "禁用系统更新", 103: "启用系统更新"}
# The layout at 96 DPI: the outer size, and each button's client rectangle.
WINDOW = (326, 155)
BUTTONS = {101: (24, 40, 104, 72), 102: (120, 40, 200, 72), 103: (216, 40, 296, 72)}


def mul_div(value, dpi):
    """Windows' MulDiv(value, dpi, 96) for the positive values here: rounded half up."""
    return (value * dpi + 48) // 96


class Screen:
    """A private Xvfb screen."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

    def capture(self, rect):
        """The pixels of rect (left, top, right, bottom) as rows of (r, g, b)."""
        ppm = subprocess.run(["import", "-display", self.display, "-window", "root", "-depth", "8",
                              "ppm:-"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                             timeout=30).stdout
        magic, size, depth, data = ppm.split(b"\n", 3)
        assert (magic, depth) == (b"P6", b"255"), (magic, depth)
        width = int(size.split()[0])
        left, top, right, bottom = rect
        rows = []
        for y in range(top, bottom):
            row = data[(y * width + left) * 3:(y * width + right) * 3]
            rows.append([tuple(row[i:i + 3]) for i in range(0, len(row), 3)])
        return rows

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class DpiPrefix:
    """A copy of the run's prefix set to one DPI, with its own wineserver."""

    def __init__(self, dpi, display):
        base = Path(os.environ["WINEPREFIX"])
        self.path = Path(f"{base}-dpi{dpi}")
        self.env = {"WINEPREFIX": str(self.path), "DISPLAY": display}
        if not (self.path / ".updateswitch-ready").exists():
            shutil.rmtree(self.path, ignore_errors=True)
            subprocess.run(["cp", "-a", str(base), str(self.path)], check=True, timeout=300)
        try:
            self.wine("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                      "REG_DWORD", "/d", str(dpi), "/f")
            self.server("-w")  # the value is read by the next session
            self.server("-p")
            self.wine("wineboot")
        except BaseException:
            self.close()
            raise

    def wine(self, *args):
        subprocess.run(["wine", *args], env=harness.wine_env(self.env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def server(self, flag):
        subprocess.run(["wineserver", flag], env=harness.wine_env(self.env),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def close(self):
        self.server("-k")


def caption_lines(pixels):
    """The bands of rows that hold ink (dark pixels, the caption's glyphs), as
    (first row, last row, first column, last column) each."""
    ink_rows = [[x for x, p in enumerate(row) if max(p) < 140] for row in pixels]
    bands, current = [], None
    for y, xs in enumerate(ink_rows):
        if xs:
            if current is None:
                current = [y, y, min(xs), max(xs)]
            else:
                current[1] = y
                current[2], current[3] = min(current[2], min(xs)), max(current[3], max(xs))
        elif current is not None:
            bands.append(tuple(current))
            current = None
    if current is not None:
        bands.append(tuple(current))
    return bands


def settled_capture(screen, rect, timeout=10):
    """Captures rect until two captures in a row agree: the window has painted."""
    deadline = time.monotonic() + timeout
    last = screen.capture(rect)
    while True:
        time.sleep(0.2)
        now = screen.capture(rect)
        if now == last or time.monotonic() > deadline:
            return now
        last = now


@unittest.skipUnless(os.environ.get("WINEPREFIX"), "needs the run's Wine prefix (scripts/test)")
class Scaling(unittest.TestCase):
    def run_at(self, dpi):
        screen = Screen()
        prefix = None
        driver = None
        folder = Path(tempfile.mkdtemp(prefix="us-dpi-"))
        try:
            prefix = DpiPrefix(dpi, screen.display)
            shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)
            shutil.copy(harness.WINDOWS_TEST_BIN / "stand_in_adb.exe", folder / "adb.exe")
            set_reply(folder, GET_STATE, b"device\r\n")
            set_reply(folder, GET_SERIALNO, b"HWP30PRO0042\r\n")
            driver = Driver(prefix.env)
            driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"),
                      harness.winpath(harness.WINDOWS_TEST_BIN))
            driver.ok("wait-window", 20000)
            driver.ok("wait-focus", CHECK_BUTTON, 5000)
            self.check_layout(dpi, driver.ok("state"))
            self.check_extents(dpi, driver)
            # The focused button wears a dotted focus frame: each button is
            # judged in a picture where another one has the focus.
            state = driver.ok("state")
            first = self.capture_buttons(screen, state)
            driver.ok("key", "tab")
            driver.ok("wait-focus", DISABLE_BUTTON, 5000)
            second = self.capture_buttons(screen, state)
            pictures = {CHECK_BUTTON: second[CHECK_BUTTON]}
            pictures.update({i: p for i, p in first.items() if i != CHECK_BUTTON})
            self.check_captions(dpi, pictures)
        finally:
            if driver is not None:
                driver.close()
            if prefix is not None:
                prefix.close()
            screen.close()
            shutil.rmtree(folder, ignore_errors=True)

    def check_layout(self, dpi, state):
        self.assertEqual(tuple(state["screen"]), SCREEN)
        width, height = mul_div(WINDOW[0], dpi), mul_div(WINDOW[1], dpi)
        left, top = (SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2
        self.assertEqual(state["rect"], [left, top, left + width, top + height])
        got = {b["id"]: tuple(b["rect"]) for b in state["buttons"]}
        self.assertEqual(got, {i: tuple(mul_div(v, dpi) for v in r) for i, r in BUTTONS.items()})
        self.assertEqual({b["id"]: b["text"] for b in state["buttons"]}, CAPTIONS)
        # Every button lies inside the client area, with room to spare below.
        c_left, c_top, c_right, c_bottom = state["client"]
        for b in state["buttons"]:
            _, _, right, bottom = b["rect"]
            self.assertLessEqual(right, c_right - c_left, b)
            self.assertLessEqual(bottom, c_bottom - c_top, b)

    def check_extents(self, dpi, driver):
        """Each caption's text extent fits the button's rectangle, less a
        frame of 2 pixels at 96 DPI on every side. Wine hands out no font
        handle across processes, so the driver measures in the stock GUI font,
        the one the program gives its buttons; it must have grown with the DPI."""
        buttons = {b["id"]: b["rect"] for b in driver.ok("state")["buttons"]}
        margin = mul_div(2, dpi)
        for button, caption in CAPTIONS.items():
            with self.subTest(dpi=dpi, button=caption):
                reply = driver.ok("text-extent", button)
                self.assertEqual(reply["text"], caption)
                self.assertGreaterEqual(abs(reply["height"]), mul_div(11, dpi), reply)
                cx, cy = reply["extent"]
                left, top, right, bottom = buttons[button]
                self.assertGreater(cx, 0, reply)
                self.assertLessEqual(cx, right - left - 2 * margin, (reply, buttons[button]))
                self.assertLessEqual(cy, bottom - top - 2 * margin, (reply, buttons[button]))

    def capture_buttons(self, screen, state):
        c_left, c_top = state["client"][:2]
        window = settled_capture(screen, state["rect"])
        w_left, w_top = state["rect"][:2]
        pictures = {}
        for b in state["buttons"]:
            left, top, right, bottom = b["rect"]
            x0, y0 = c_left + left - w_left, c_top + top - w_top
            pictures[b["id"]] = [row[x0:x0 + right - left]
                                 for row in window[y0:y0 + bottom - top]]
        return pictures

    def check_captions(self, dpi, pictures):
        for button, pixels in pictures.items():
            with self.subTest(dpi=dpi, button=CAPTIONS[button]):
                height, width = len(pixels), len(pixels[0])
                lines = caption_lines(pixels)
                self.assertEqual(len(lines), 1, f"caption on {len(lines)} lines: {lines}")
                top, bottom, left, right = lines[0]
                # The glyphs are whole: the line is as tall as the font at
                # this DPI, and keeps clear of the button's frame all round.
                self.assertGreaterEqual(bottom - top + 1, mul_div(9, dpi), lines)
                margin = mul_div(2, dpi)
                self.assertGreaterEqual(top, margin, lines)
                self.assertGreaterEqual(left, margin, lines)
                self.assertLess(bottom, height - margin, lines)
                self.assertLess(right, width - margin, lines)

    def test_96_dpi(self):
        self.run_at(96)

    def test_120_dpi(self):
        self.run_at(120)

    def test_144_dpi(self):
        self.run_at(144)


if __name__ == "__main__":
    unittest.main()
