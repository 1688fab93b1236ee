us_add_e2e(NAME e2e_imports SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/imports_test.py)
us_add_e2e(NAME e2e_startup SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/startup_test.py)
set_tests_properties(e2e_startup PROPERTIES TIMEOUT 900)
