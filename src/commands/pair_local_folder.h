#pragma once
// The local folder of a new pair, checked before it is stored, for the page
// and the terminal alike: the scan and the worker must look at one folder
// whatever folder either runs in, and a pair must never sync the program's
// own files (its store, the worker's configuration) or its archive.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvane::commands {

inline constexpr std::string_view kEmptyLocalFolder = "The local folder is empty";

// The folders no pair may lie in: the program's own folders and the archive
// root (with the version history inside it).
[[nodiscard]] std::vector<std::filesystem::path> folders_closed_to_pairs();

// Refuses an empty or relative path and one inside any of `closed`.
[[nodiscard]] Status check_pair_local_folder(const std::string& local_path,
                                             const std::vector<std::filesystem::path>& closed);

}  // namespace quorvane::commands
