# Key files shared with Debian's adb, both ways (native only).
if(NOT WIN32)
    us_add_e2e(NAME e2e_adb_keys SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/adb_keys_test.py)
    set_tests_properties(e2e_adb_keys PROPERTIES TIMEOUT 300)
endif()
