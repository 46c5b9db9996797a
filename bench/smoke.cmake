# The benchmark script on a tiny tree: it must run end to end and print its
# table. Figures are not checked.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND TARGET quorvane)
  add_test(NAME bench_run_smoke
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/bench/run --smoke
                   --quorvane $<TARGET_FILE:quorvane>)
  set_tests_properties(bench_run_smoke PROPERTIES LABELS bench TIMEOUT 600
                       PASS_REGULAR_EXPRESSION "B3 first sync and hashing")
endif()
