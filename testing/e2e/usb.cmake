# The USB double checked against the USB facts, and adb.exe and fastboot.exe over it
# under Wine (native builds only: the device model is a Linux program).
if(NOT WIN32)
    us_add_e2e(NAME e2e_usb_double SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/usb_double_test.py)
    us_add_e2e(NAME e2e_usb SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/usb_test.py)
    set_tests_properties(e2e_usb PROPERTIES TIMEOUT 1200)
endif()
