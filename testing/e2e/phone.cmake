# The simulated phone checked against Debian's adb and @yume-chan/adb (native only).
if(NOT WIN32)
    us_add_e2e(NAME e2e_phone SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/phone_test.py)
    set_tests_properties(e2e_phone PROPERTIES TIMEOUT 600)
endif()
