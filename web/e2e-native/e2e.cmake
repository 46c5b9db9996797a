# The end-to-end flows of web/e2e-native as one ctest test, `web_e2e_native`:
# the built quorvane executable in its own web view, driven through
# WebKitWebDriver. Registered only where it can run: a build with the web
# front end, Node.js, the front end's packages and WebKitWebDriver
# (scripts/setup-deps.sh installs webkit2gtk-driver). Needs a display, a
# session bus and a keyring: scripts/dev test runs ctest under
# scripts/with-desktop-env.sh.

set(_e2e_web_dir ${PROJECT_SOURCE_DIR}/web)
find_program(QUORVANE_NODE node)
find_program(QUORVANE_WEBDRIVER WebKitWebDriver)
if(NOT QUORVANE_WEB)
  # No interface is embedded: nothing to drive.
elseif(NOT QUORVANE_NODE OR NOT QUORVANE_WEBDRIVER)
  message(STATUS "web_e2e_native left out: node or WebKitWebDriver missing "
                 "(scripts/setup-deps.sh installs them)")
else()
  add_test(NAME web_e2e_native
           COMMAND ${CMAKE_COMMAND} -E env QV_E2E_BINARY=$<TARGET_FILE:quorvane>
                   QV_WEBDRIVER=${QUORVANE_WEBDRIVER} QV_BUILD_DIR=${CMAKE_BINARY_DIR}
                   QV_CMAKE=${CMAKE_COMMAND}
                   ${QUORVANE_NODE} ${_e2e_web_dir}/node_modules/vitest/vitest.mjs run
                   --config e2e-native/vitest.config.ts
           WORKING_DIRECTORY ${_e2e_web_dir})
  # Only a bound for a hang: each flow's own waits report what they awaited
  # well before it (support/deadlines.ts).
  # The real app registers its single-instance name on the run's one session bus.
  set_tests_properties(web_e2e_native PROPERTIES LABELS "e2e" TIMEOUT 3600
                       RESOURCE_LOCK quorvane_desktop_instance)
endif()
