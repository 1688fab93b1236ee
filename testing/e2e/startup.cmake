us_add_e2e(NAME e2e_imports SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/imports_test.py)
