#pragma once
// update_download_and_open: fetches one package the last update check
// offered into the user's private cache, checks its SHA-256 digest and hands
// it to the desktop.
//
// The package is streamed into a fresh file created next to its final name
// (O_EXCL, never through a symbolic link) inside a folder only the user can
// enter, checked through that same descriptor, and only then renamed onto
// its name. A failure leaves no partial file behind.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "commands/update_options.h"
#include "commands/update_records.h"

namespace quorvane::app {
class AppHandle;
}

namespace quorvane::commands {

inline constexpr std::string_view kUpdateDownloadCommand = "update_download_and_open";

// The command's arguments as the page sends them.
struct DownloadArgs {
  UpdateAsset asset;
  std::optional<std::string> latest_version;
};

// Reads `asset` (required record) and `latestVersion` (text; absent or null
// is none) from the page's argument object, with the dispatcher's texts.
[[nodiscard]] Result<DownloadArgs> decode_download_args(const nlohmann::json& payload);

// "deb", "rpm", "dmg", "app", "msi", "exe" (nsis), "AppImage" (appimage),
// else "bin"; the format is matched exactly.
[[nodiscard]] std::string_view download_extension(std::string_view format);

// "quorvane-linux-<version>.<extension>"; "latest" without a version; every
// '/' (and NUL) in the version becomes '_' so the name stays one component.
[[nodiscard]] std::string download_file_name(const std::optional<std::string>& version,
                                             const UpdateAsset& asset);

// The published digest as compared: trimmed, ASCII letters lowered.
[[nodiscard]] std::string normalized_sha256(std::string_view published);

// $XDG_CACHE_HOME when it is absolute, else ~/.cache.
[[nodiscard]] std::optional<std::filesystem::path> user_cache_dir();

// <cache_home>/quorvane/updates, opened. Both folders are created 0700 when
// missing; neither may be a symbolic link or belong to another user, and
// either is narrowed to 0700 when it is wider.
struct DownloadDir {
  process::OwnedFd fd;
  std::filesystem::path path;
};
[[nodiscard]] Result<DownloadDir> prepare_download_dir(const std::filesystem::path& cache_home);

// Lower-case hex SHA-256 of everything in the open file, read from its
// start in blocks of 8192 bytes; "Could not read downloaded update: {}".
[[nodiscard]] Result<std::string> sha256_fd(int fd);
// The same for a path, not following a final symbolic link;
// "Could not open downloaded update: {}" when it cannot be opened.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// Starts `opener path` and returns once it runs; neither waits for it nor
// looks at its status. The error is the system's text.
[[nodiscard]] Status open_with_desktop(const std::filesystem::path& path,
                                       const std::string& opener = "xdg-open");

// The command body. Blocks for the whole download (up to two attempts of
// options.download_timeout); run it off the main thread.
[[nodiscard]] Status update_download_and_open(app::AppHandle& app, const UpdateAsset& asset,
                                              const std::optional<std::string>& latest_version,
                                              const UpdateOptions& options = {});

}  // namespace quorvane::commands
