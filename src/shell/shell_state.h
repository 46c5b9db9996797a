#pragma once
// What the window, run-event and tray handlers reach through managed state.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::shell {

// Lets the next exit request through; set only by the tray's quit item.
struct QuitFlag {
  std::atomic<bool> value{false};
};

// One stored preference: absent, its text, or a read error.
using SettingReader = std::function<Result<std::optional<std::string>>(std::string_view key)>;
using SettingWriter = std::function<Status(std::string_view key, std::string_view value)>;

// How stopping rclone at exit went.
enum class RcloneStop { Stopped, NotRunning, Failed };
struct RcloneStopOutcome {
  RcloneStop kind = RcloneStop::Stopped;
  std::string error;  // Failed only: the error's display text
};

// The seams to the store and the sidecar manager, registered by the set-up
// sequence; an empty function behaves as "nothing stored" / "not running".
struct ShellServices {
  SettingReader read_setting;
  SettingWriter write_setting;
  std::function<RcloneStopOutcome()> stop_rclone;  // blocks until done
};

}  // namespace quorvane::shell
