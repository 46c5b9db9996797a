#pragma once
// The single-instance guard for a desktop session without a D-Bus session
// bus, where the application framework cannot find a running instance: a
// lock on a file in the user's runtime folder, held for the life of the
// process and gone with it, however it ends.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvane::shell {

inline constexpr std::string_view kInstanceLockName = "com.quorvane.client.lock";
inline constexpr std::string_view kAlreadyRunningLine =
    "Quorvane is already running. Without a desktop session bus its window cannot be brought "
    "forward from here.";

// True when no session bus is named in the environment.
[[nodiscard]] bool session_bus_missing();

// $XDG_RUNTIME_DIR when it is an absolute folder, else the data folder.
[[nodiscard]] std::optional<std::filesystem::path> instance_lock_folder();

// Takes the lock in `folder` for the rest of the process: true when taken,
// false when another process holds it.
[[nodiscard]] Result<bool> take_instance_lock(const std::filesystem::path& folder);

}  // namespace quorvane::shell
