# adb.exe's push, pull, install and uninstall under Wine, beside Debian's adb on the same phone.
if(NOT WIN32)
    us_add_e2e(NAME e2e_adb_files SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/adb_files_test.py)
    set_tests_properties(e2e_adb_files PROPERTIES TIMEOUT 600)
endif()
