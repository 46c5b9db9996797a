# Unreadable files and folders, which root reads anyway: as an unprivileged
# user.
add_test(NAME sync_engine_tests_unprivileged
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/run-unprivileged.sh
                 $<TARGET_FILE:sync_engine_tests>
                 "LocalScan.UnreadableFolderIsHeldAndTheRestScanned:LocalScan.UnreadableFileFailsHashingWithItsPath:HeldPaths.KeepTheirCloudFilesAndBaselineAndAreReported")
set_tests_properties(sync_engine_tests_unprivileged PROPERTIES LABELS "sync_engine;unprivileged")
