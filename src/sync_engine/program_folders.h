#pragma once
// The program's own folders (its data folder with the databases, the
// worker's configuration and the connection file; its cache; its
// configuration) take part in no sync. A pair whose folder holds one of them,
// a pair over the home folder for one, leaves it out on both sides, as it
// leaves out the archive folders: uploading it would put the worker's
// password in the cloud, and a cloud copy downloaded over it would replace
// the program's own files. A pair inside one of them is refused.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "sync_engine/errors.h"

namespace quorvane::sync_engine {

// The program's folders as this process finds them now: the folders named
// after the program below the user's data, cache and configuration folders.
[[nodiscard]] std::vector<std::filesystem::path> program_folders();

namespace orchestrator {

// The relative paths, below `local_folder`, of the `folders` that lie inside
// it (links in either path resolved). Config error when `local_folder` is one
// of them or lies inside one.
[[nodiscard]] Result<std::vector<std::string>, SyncError> program_folder_exclusions(
    const std::filesystem::path& local_folder, const std::vector<std::filesystem::path>& folders);

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
