"""The demo's run: phone, fresh folder, UpdateSwitch.exe, screenshot."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness
from app_lib import Driver

out = Path(sys.argv[1])
shutil.rmtree(out, ignore_errors=True)
folder = out / "UpdateSwitch"
folder.mkdir(parents=True)
(out / "home").mkdir()
shutil.copy(harness.WINDOWS_BIN / "UpdateSwitch.exe", folder)

with harness.phone() as phone:
    driver = Driver(env={"ANDROID_SERIAL": phone.serial, "USERPROFILE": harness.winpath(out / "home")})
    try:
        driver.ok("start", harness.winpath(folder / "UpdateSwitch.exe"), harness.winpath(folder))
        driver.ok("wait-window", 60000)
        deadline = time.monotonic() + 30
        title = driver.ok("state")["title"]
        while phone.serial not in title and time.monotonic() < deadline:
            time.sleep(0.2)
            title = driver.ok("state")["title"]
        if phone.serial not in title:
            sys.exit(f"the title never showed the serial: {title!r}")
        time.sleep(0.5)  # let the desktop finish painting
        shot = out / "updateswitch.png"
        subprocess.run(["import", "-window", "root", str(shot)], check=True, timeout=30)
        print("written next to the program:", ", ".join(sorted(p.name for p in folder.iterdir())))
        print("title:", title.replace("\r\n", "\\r\\n"))
        print("screenshot:", shot)
        if os.environ.get("US_OWN_DISPLAY"):
            print("UpdateSwitch is open on your display; close its window to end the demo.")
            while not driver("wait-exit", 60000, timeout=90).get("ok"):
                pass
    finally:
        driver.close()
