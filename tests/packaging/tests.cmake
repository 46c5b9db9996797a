# The install and package checks run on the built tree: the program, its data
# files and the CPack configuration.
add_dependencies(packaging_tests quorvane quorvane_data)
target_compile_definitions(packaging_tests PRIVATE
  QUORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}" QUORVANE_CMAKE="${CMAKE_COMMAND}"
  QUORVANE_CPACK="${CMAKE_CPACK_COMMAND}" QUORVANE_APP_ID="${QUORVANE_APP_ID}"
  QUORVANE_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
  QUORVANE_INSTALL_DATADIR="${CMAKE_INSTALL_DATADIR}"
  QUORVANE_INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}")
