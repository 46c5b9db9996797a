# The terminal client's tests run the built program as a user would.
add_dependencies(cli_tests quorvane)
target_compile_definitions(cli_tests PRIVATE QUORVANE_EXE="$<TARGET_FILE:quorvane>")
# A read-only folder, which root writes into anyway: as an unprivileged user.
add_test(NAME cli_tests_unprivileged
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/run-unprivileged.sh
                 $<TARGET_FILE:cli_tests> "UpsertBlock.AFailedWriteKeepsTheOldContent")
set_tests_properties(cli_tests_unprivileged PROPERTIES LABELS "cli;unprivileged")
