# Runs at build time (cmake -P): installs the front end's packages when they
# are missing or the lock file changed, builds it, and snapshots the build
# output for the asset table generator.
#
#   -DWEB_DIR=<web folder> -DNPM=<npm> -DSNAPSHOT_DIR=<folder> -DSTAMP=<file>
#
# Several build folders may share one source tree; the lock keeps their npm
# runs from tearing node_modules and dist apart under each other, and the
# snapshot keeps a later run from changing the files this build embeds.

foreach(var WEB_DIR NPM SNAPSHOT_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_web.cmake needs -D${var}=...")
  endif()
endforeach()

file(LOCK "${WEB_DIR}" DIRECTORY GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE lock_result)
if(NOT lock_result STREQUAL "0")
  message(FATAL_ERROR "Cannot lock ${WEB_DIR}: ${lock_result}")
endif()

function(run_npm)
  execute_process(COMMAND "${NPM}" ${ARGN} WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ${ARGN} failed (${rc}) in ${WEB_DIR}")
  endif()
endfunction()

# npm rewrites node_modules/.package-lock.json on every install, so it is
# older than package-lock.json exactly when the lock changed since.
set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  run_npm(ci --no-audit --no-fund)
endif()
run_npm(run build)

if(NOT EXISTS "${WEB_DIR}/dist/index.html")
  message(FATAL_ERROR "npm run build left no dist/index.html in ${WEB_DIR}")
endif()
file(REMOVE_RECURSE "${SNAPSHOT_DIR}")
file(COPY "${WEB_DIR}/dist/" DESTINATION "${SNAPSHOT_DIR}")
file(TOUCH "${STAMP}")
file(LOCK "${WEB_DIR}" DIRECTORY RELEASE)
