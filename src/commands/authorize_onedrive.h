#pragma once
// Which OneDrive drive belongs to the user who just signed in: one request to
// Microsoft Graph with the fresh access token. rclone needs the drive's id
// and type in the remote; without them it would ask interactively.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvane::commands::accounts {

inline constexpr std::string_view kGraphBaseUrl = "https://graph.microsoft.com";
inline constexpr std::string_view kGraphDrivePath = "/v1.0/me/drive?$select=id,driveType";
inline constexpr std::chrono::milliseconds kGraphTimeout{30'000};
// The drive answer is a few hundred bytes; anything far larger is not it.
inline constexpr std::size_t kGraphMaxBody = 1024 * 1024;

struct GraphOptions {
  // Scheme and host without a trailing slash. The bearer token is only ever
  // sent over https, or over plain http to 127.0.0.1 (tests).
  std::string base_url = std::string(kGraphBaseUrl);
  // The whole exchange, connecting to the last byte.
  std::chrono::milliseconds timeout = kGraphTimeout;
  // Trust only this CA bundle instead of the system store.
  std::optional<std::filesystem::path> ca_file;
};

struct OneDriveDrive {
  std::string id;
  std::string type;  // "personal" when Graph does not say
};

// token_json is the token line of `rclone authorize`. Neither the token nor
// the answer is logged.
[[nodiscard]] Result<OneDriveDrive, std::string> discover_onedrive_drive(
    const std::string& token_json, const GraphOptions& options = {});

}  // namespace quorvane::commands::accounts
