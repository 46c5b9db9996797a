# A test that checks by hand whether it runs as root would skip in CI and
# run nowhere: every root check goes through support/unprivileged.h.
add_test(NAME root_checks_are_marked
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/check-root-skips.sh ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(root_checks_are_marked PROPERTIES LABELS "support_selftest;unprivileged")
