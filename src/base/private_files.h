#pragma once
// The program's own folder and files are its user's alone: the store holds
// the names of every synced file, the logs their paths, the connection file
// the worker's password. Modes are set exactly, whatever the process umask.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::private_files {

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// Creates `dir` with its missing parents (the parents as the umask makes
// them) and gives `dir` itself mode 0700, also when it existed.
Status make_private_dir(const std::filesystem::path& dir);

// Gives an existing regular file mode 0600; a missing file is no error, and
// a link or any other kind of file is left alone.
Status restrict_file(const std::filesystem::path& file);

// Creates `file` empty with mode 0600 when it is missing, or restricts it.
Status ensure_private_file(const std::filesystem::path& file);

// Mode 0700 for `dir` and 0600 for every regular file directly in it.
Status restrict_folder_files(const std::filesystem::path& dir);

// Replaces `file` with `content`, mode 0600: written to a new file beside it,
// flushed and renamed over it, so a reader sees the old content or the new,
// never a part. The folder must exist. The error is the operating system's
// text; the temporary file is gone on failure.
Status replace_file(const std::filesystem::path& file, std::string_view content);

}  // namespace quorvane::private_files
