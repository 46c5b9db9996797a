# The terminal client's tests run the built program as a user would.
add_dependencies(cli_tests quorvane)
target_compile_definitions(cli_tests PRIVATE QUORVANE_EXE="$<TARGET_FILE:quorvane>")
