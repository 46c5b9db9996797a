#pragma once
// Path texts as the watcher compares them: by whole "/"-separated components,
// never by characters, so that /data/Docs is not a prefix of /data/Docs2 and
// a trailing separator makes no difference. Paths are handled as the strings
// they were registered with; nothing is resolved against the file system.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::watcher {

// The non-empty components of a path, "." components left out.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

// Whether both paths name the same place by components.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// The components of `path` below `base` joined with "/", "" for `base`
// itself; nothing when `path` is neither `base` nor below it.
[[nodiscard]] std::optional<std::string> relative_below(std::string_view path,
                                                        std::string_view base);

// The path without trailing "/" (the root "/" stays as it is).
[[nodiscard]] std::string_view trim_trailing_slashes(std::string_view path);

// `dir` + "/" + `name`, without doubling the separator after "/".
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The folder part: "/a/b" -> "/a", "/a" -> "/"; nothing for "/" and for a
// single relative name, which have no folder to watch instead.
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);

// The last component when it is an ordinary name (not "." or ".."), else "".
[[nodiscard]] std::string_view file_name(std::string_view path);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvane::watcher
