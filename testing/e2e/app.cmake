# UpdateSwitch.exe end to end with the scripted stand-in adb and the Win32 test driver.
us_add_e2e(NAME e2e_app SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/app_test.py)
