# fastboot over TCP: the simulated bootloader against Debian's fastboot, and our fastboot.exe
# under Wine against the simulated bootloader (native builds only).
if(NOT WIN32)
    us_add_e2e(NAME e2e_fastboot SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/fastboot_test.py)
    set_tests_properties(e2e_fastboot PROPERTIES TIMEOUT 600)
endif()
