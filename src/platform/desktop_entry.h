#pragma once
// The XDG autostart entry that starts the program hidden at login: its place
// below the user's configuration folder and its text. Both the window layer
// and the command line write it, so the text lives here, free of GTK.

#include <string>
#include <string_view>

namespace quorvane::platform::desktop_entry {

inline constexpr std::string_view kAutostartFolder = "autostart";
inline constexpr std::string_view kAutostartFileName = "quorvane.desktop";
inline constexpr std::string_view kAutostartArgument = "--minimized";

// One argument of an Exec line, quoted and escaped by freedesktop's Desktop
// Entry rules: unchanged when it holds no reserved character and no "%",
// else quoted and escaped; then the string-value escaping of the file.
[[nodiscard]] std::string desktop_exec_argument(std::string_view arg);

// The whole entry text for an executable path.
[[nodiscard]] std::string autostart_entry_text(std::string_view exe);

}  // namespace quorvane::platform::desktop_entry
