#pragma once
// A start-up that cannot go on because of a file only the user can deal
// with: the reason goes to standard error and, on the desktop, into a
// window, and the process ends with a status of its own instead of a crash.

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::shell {

// The status of a start that found its sync state unreadable.
inline constexpr int kStoreUnreadableExitCode = 1;
inline constexpr std::string_view kStartupFailureTitle = "Quorvane cannot start";

// Shows `text` under `title` and returns once the user closed it.
using ShowStartupFailure = std::function<void(std::string_view title, std::string_view text)>;

// A modal error window on the desktop; needs the display's main loop.
void show_startup_failure_window(std::string_view title, std::string_view text);

// Prints `text`, shows it with `show` when there is one, and ends the
// process with `code`. Nothing is cleaned up on the way: the store never
// opened and no worker runs yet.
[[noreturn]] void end_startup(const ShowStartupFailure& show, std::string_view text, int code);

}  // namespace quorvane::shell
