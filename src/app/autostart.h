#pragma once
// Launch at login: an XDG autostart entry that starts the program hidden.
// The entry is the file autostart/quorvane.desktop below the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::app {

inline constexpr std::string_view kAutostartFileName = "quorvane.desktop";
inline constexpr std::string_view kAutostartArgument = "--minimized";

class Autostart {
 public:
  // config_dir: the configuration folder; exe: the program the entry starts.
  Autostart(std::filesystem::path config_dir, std::string exe);

  // For the current user and the running executable.
  [[nodiscard]] static Result<Autostart> for_current_user();

  // Writes the entry (replacing one that exists) through a temporary file.
  Status enable() const;
  // Removes the entry; no entry is success.
  Status disable() const;
  [[nodiscard]] Result<bool> is_enabled() const;

  [[nodiscard]] std::filesystem::path entry_path() const;

 private:
  std::filesystem::path config_dir_;
  std::string exe_;
};

// One argument of an Exec line, quoted and escaped by freedesktop's Desktop
// Entry rules (including the string-value escaping of the file).
[[nodiscard]] std::string desktop_exec_argument(std::string_view arg);

// The whole entry text for an executable path.
[[nodiscard]] std::string autostart_entry_text(std::string_view exe);

}  // namespace quorvane::app
