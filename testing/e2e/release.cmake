# scripts/release, run twice on two fresh clones of the commit: the same bytes.
if(NOT WIN32)
    us_add_e2e(NAME e2e_release SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/release_test.py)
    set_tests_properties(e2e_release PROPERTIES TIMEOUT 1200)
endif()
