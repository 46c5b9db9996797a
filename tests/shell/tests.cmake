# The whole binary in one process too, from an empty working folder: a test
# that leaves a process running or writes beside itself fails there.
add_test(NAME shell_tests_whole
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/run-whole.sh $<TARGET_FILE:shell_tests>)
set_tests_properties(shell_tests_whole PROPERTIES LABELS "shell;whole")
