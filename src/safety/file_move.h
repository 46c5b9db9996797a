#pragma once
// Moving one file without ever replacing what is at the destination.
//
// Every move of the archive, the version history, restore and undo goes
// through move_no_replace(): a rename that refuses an existing target
// (RENAME_NOREPLACE), and across file systems a copy into a freshly created
// file (O_EXCL) that keeps mode and modification time and is flushed to disk
// before the source is removed. Files are named by an open folder and a name
// in it, so a path checked once cannot be swapped for a link before it is
// used.

#include <filesystem>
#include <string>

#include "base/process.h"
#include "base/result.h"
#include "platform/beneath.h"
#include "safety/trash_env.h"
#include "safety/trash_error.h"

namespace quorvane::safety {

// An open folder and the name of one entry in it.
using DirEntry = platform::EntryAt;

// Opens a folder (links on the way are followed); the errno on failure.
[[nodiscard]] Result<process::OwnedFd, int> open_dir(const std::filesystem::path& path);

// Opens the folder of `path` (links on the way are followed) and keeps its
// last component; EINVAL when the path has no usable last component.
[[nodiscard]] Result<DirEntry, int> open_parent(const std::filesystem::path& path);

// The entry at `path`, which must name a regular file strictly below `root`:
// an absolute path under the root (compared component by component) without
// "." or ".." parts, reached from the root without following any link below
// it. Anything else is NotFound with the path as given.
[[nodiscard]] Result<DirEntry, TrashError> open_archived_file(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

// Moves from_dir/from_name to to_dir/to_name. 0 when moved; EEXIST when the
// target exists (nothing changed); another errno when the move failed. After
// a copy whose source could not be removed the file is in both places and
// the removal's errno is returned.
[[nodiscard]] int move_no_replace(const TrashEnv::RenameFn& rename, int from_dir,
                                  const std::string& from_name, int to_dir,
                                  const std::string& to_name);

}  // namespace quorvane::safety
