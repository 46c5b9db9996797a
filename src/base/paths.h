#pragma once

#include <filesystem>
#include <optional>

namespace quorvane::paths {

// The identifier that names the application's data folder.
inline constexpr const char* kAppIdentifier = "com.quorvane.client";

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; nothing when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();
// $XDG_CACHE_HOME when absolute, else $HOME/.cache.
[[nodiscard]] std::optional<std::filesystem::path> user_cache_dir();
[[nodiscard]] std::optional<std::filesystem::path> home_dir();
// user_data_dir()/com.quorvane.client
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

}  // namespace quorvane::paths
