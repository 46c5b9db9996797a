# The whole binary in one process too, from an empty working folder: a test
# that leaves a process running or writes beside itself fails there.
add_test(NAME app_gui_tests_whole
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/run-whole.sh $<TARGET_FILE:app_gui_tests>)
set_tests_properties(app_gui_tests_whole PROPERTIES LABELS "app_gui;whole"
                     RESOURCE_LOCK quorvane_desktop_instance)
