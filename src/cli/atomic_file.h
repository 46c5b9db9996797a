#pragma once
// Replacing a file's content so that a failure part-way never loses what it
// held: the new text goes to a temporary file beside the real one, is
// flushed to disk and renamed over it. A path that is a symbolic link keeps
// being one; the file it leads to receives the content.

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace quorvane::cli {

// The file a path leads to after following every symbolic link (the path
// itself when it is no link).
[[nodiscard]] Result<std::filesystem::path, std::string> resolve_link_target(
    const std::filesystem::path& path);

// Writes `content` as the new content of `path`. An existing file keeps its
// permission bits; a new one gets `new_file_mode`. The error is the
// operating system's text.
Status replace_file_content(const std::filesystem::path& path, std::string_view content,
                            mode_t new_file_mode = 0644);

}  // namespace quorvane::cli
