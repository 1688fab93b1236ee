if(NOT WIN32)
    us_add_e2e(NAME e2e_adb SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/adb_test.py)
    set_tests_properties(e2e_adb PROPERTIES TIMEOUT 900)
endif()
