#pragma once
// Paths as UTF-8 text for the page: bytes that are not valid UTF-8 become
// U+FFFD, so a JSON reply can always be written.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::safety {

[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace quorvane::safety
