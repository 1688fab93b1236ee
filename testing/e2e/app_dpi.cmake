# UpdateSwitch.exe at 96, 120 and 144 DPI: layout and captions judged from the screen.
if(NOT WIN32)
    us_add_e2e(NAME e2e_app_dpi SCRIPT ${CMAKE_SOURCE_DIR}/testing/e2e/app_dpi_test.py)
    set_tests_properties(e2e_app_dpi PROPERTIES TIMEOUT 600)
endif()
