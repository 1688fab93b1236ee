if(NOT WIN32)
    us_add_e2e(NAME e2e_adb_console SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/adb_console_test.py)
    set_tests_properties(e2e_adb_console PROPERTIES TIMEOUT 900)
endif()
