#pragma once
// Sending one desktop notification: `notify-send` run by argument vector
// (never a shell), "--" ahead of the texts so a title starting with "-" is
// shown as text, the application icon when one is found, and the child
// awaited on the runtime without holding a thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/task.h"

namespace quorvane::app {
class AppHandle;
}

namespace quorvane::commands {

namespace notifications {

// notify-send normally returns as soon as the daemon took the message; one
// that hangs past this is killed, so no send stays in flight for good.
inline constexpr std::chrono::milliseconds kNotifySendTimeout{60'000};

// Where the install puts the resource folder, relative to the executable's
// folder (fixed by the build); relative so that an install tree moved
// elsewhere still finds it.
[[nodiscard]] std::string_view resource_from_executable();

// How sends are made. The start-up registers one with the resolved resource
// folder as managed state; without it the defaults apply.
struct NotifySendOptions {
  std::string program = "notify-send";
  // The application's resource folder, when it could be resolved.
  std::optional<std::filesystem::path> resource_dir;
  // A folder with icons/ for runs from a build tree.
  std::optional<std::filesystem::path> development_dir;
  std::chrono::milliseconds timeout = kNotifySendTimeout;

  // For the program at `exe`: the resource folder of the installed layout
  // (resource_from_executable() from the executable's folder) when it exists,
  // and the executable's own folder, where a build tree keeps icons/.
  [[nodiscard]] static NotifySendOptions for_executable(const std::filesystem::path& exe);
  // The same for the running program.
  [[nodiscard]] static NotifySendOptions defaults();
};

// The options managed by the application, else the defaults.
[[nodiscard]] NotifySendOptions options_from_state(app::AppHandle& app);

// Where the icon may be, most specific first.
[[nodiscard]] std::vector<std::filesystem::path> icon_candidates(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& development_dir);

// The first path whose entry can be looked up (links followed), whatever its type.
[[nodiscard]] std::optional<std::filesystem::path> first_existing_path(
    const std::vector<std::filesystem::path>& paths);

// The arguments after the program name.
[[nodiscard]] std::vector<std::string> notify_send_args(
    const std::optional<std::filesystem::path>& icon, const std::string& title,
    const std::string& body);

// Runs notify-send once. True when it exited with status 0; otherwise the
// failure text, which is also logged as a warning.
[[nodiscard]] runtime::Task<Result<bool, std::string>> send(NotifySendOptions options,
                                                            std::string title, std::string body);

}  // namespace notifications

// The page's direct send (its test notification).
[[nodiscard]] runtime::Task<Result<bool, std::string>> notify_send_linux(
    std::shared_ptr<app::AppHandle> app, std::string title, std::string body);

}  // namespace quorvane::commands
