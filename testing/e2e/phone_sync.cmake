# The simulated phone's sync: service checked with Debian's adb push, pull and ls (native only).
if(NOT WIN32)
    us_add_e2e(NAME e2e_phone_sync SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/phone_sync_test.py)
    set_tests_properties(e2e_phone_sync PROPERTIES TIMEOUT 300)
endif()
