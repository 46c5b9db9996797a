#pragma once
// The connection-details file through which the terminal client reaches the
// running application's rclone remote control.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::shell {

inline constexpr std::string_view kIpcFileName = ".quorvane-ipc.json";

struct IpcInfo {
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
};

// {"port":N,"user":"...","pass":"..."}: compact, keys in this order, no line break.
[[nodiscard]] std::string ipc_info_json(const IpcInfo& info);

// Replaces <dir>/.quorvane-ipc.json. The content goes to a new file created
// with mode 0600 (never following a link) and is renamed over the old one, so
// the secret is never readable by others, not even for a moment, and a
// reader sees the old or the new file, never a partial one.
Status write_ipc_info(const std::filesystem::path& dir, const IpcInfo& info);

}  // namespace quorvane::shell
