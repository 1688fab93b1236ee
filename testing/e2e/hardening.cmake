if(NOT WIN32)
    us_add_e2e(NAME e2e_hardening SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/hardening_test.py)
    set_tests_properties(e2e_hardening PROPERTIES TIMEOUT 600)
endif()
