#pragma once
// Reaching a file inside a synced folder without ever leaving it.
//
// A synced folder is the user's to shape: any folder in it may be a link to
// somewhere else, and may become one between a check and a write. Files the
// program writes, moves or removes there are therefore named by an open
// folder and one plain name, where the folder was reached from the root
// without following a single link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS; one O_NOFOLLOW open per component on kernels without
// it). The root itself may be a link: users move whole folders to other
// disks. Relative paths with "..", "." or empty parts, and absolute paths,
// are refused before anything is opened.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace quorvane::platform {

// An open folder and the name of one entry in it.
struct EntryAt {
  process::OwnedFd dir;
  std::string name;
};

// Whether missing folders on the way are made.
enum class MissingFolders { Fail, Create };

// Opens `root` as a folder, following a link at the root itself; the errno.
[[nodiscard]] Result<process::OwnedFd, int> open_root(const std::filesystem::path& root);

// Opens the folder `relative` below the open folder `root_dir` (an empty
// path opens the root again). Errors: EXDEV for a path leading out of the
// root, ELOOP when a link is on the way, else the errno of the failed step.
[[nodiscard]] Result<process::OwnedFd, int> open_dir_beneath(int root_dir,
                                                             const std::filesystem::path& relative,
                                                             MissingFolders missing);

// The walk open_dir_beneath falls back to without openat2: one O_NOFOLLOW
// open (and, when asked, one mkdir) per component. Same results.
[[nodiscard]] Result<process::OwnedFd, int> open_dir_by_components(
    int root_dir, const std::filesystem::path& relative, MissingFolders missing);

// Opens the folder that holds the file `relative` below `root` and keeps its
// last component. Errors as open_dir_beneath; EINVAL without a file name.
[[nodiscard]] Result<EntryAt, int> open_parent_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       MissingFolders missing);

// The error text of a refused or failed open_*_beneath for `relative`.
[[nodiscard]] std::string beneath_error_text(int error, std::string_view relative);

// A path by which another process of this user reaches exactly the folder
// open as `dir` ("/proc/<pid>/fd/<fd>"), whatever happens to the names on
// the way to it; empty when /proc cannot name it.
[[nodiscard]] std::filesystem::path open_folder_path(int dir);

}  // namespace quorvane::platform
