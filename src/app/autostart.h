#pragma once
// Launch at login: an XDG autostart entry that starts the program hidden.
// The entry is the file autostart/quorvane.desktop below the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/desktop_entry.h"

namespace quorvane::app {

using platform::desktop_entry::kAutostartArgument;
using platform::desktop_entry::kAutostartFileName;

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

using platform::desktop_entry::autostart_entry_text;
using platform::desktop_entry::desktop_exec_argument;

}  // namespace quorvane::app
