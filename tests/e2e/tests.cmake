# The scenarios run the built program as a user would.
add_dependencies(e2e_tests quorvane)
target_compile_definitions(e2e_tests PRIVATE QUORVANE_EXE="$<TARGET_FILE:quorvane>")
