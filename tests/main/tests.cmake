# A small module the loader's tests load from memory; it calls back into the
# test program, which exports its symbols as the real executable does.
add_library(loader_probe MODULE ${dir}/loader_probe.cpp)
add_dependencies(main_tests loader_probe)
set_target_properties(main_tests PROPERTIES ENABLE_EXPORTS ON)
target_compile_definitions(main_tests PRIVATE LOADER_PROBE="$<TARGET_FILE:loader_probe>")
