/*
 * Creates and removes the desktop entry that starts the program at login. Both operations work
 * from an environment value holding the executable path and configuration folder, and the
 * overloads without arguments fill it from the running process. Lookup failures are stored in that
 * value and become errors only when an operation needs the missing part.
 */
#include "cli/autostart_entry.h"

#include <unistd.h>

#include "base/paths.h"
#include "base/process.h"
#include "cli/atomic_file.h"
#include "sidecar/http_text.h"

namespace quorvane::cli {

std::string AutostartError::to_string() const {
  if (kind_ == Kind::PathParse) return "Failed to parse directory path";
  return "I/O error: " + text_;
}

AutostartEnvironment current_autostart_environment() {
  AutostartEnvironment env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    env.exe_path = err(process::os_error_text(ec.value()));
  } else {
    auto canonical = std::filesystem::canonical(exe, ec);
    // If the path cannot be made canonical, the link's own text is used instead of failing.
    env.exe_path = (ec ? exe : canonical).native();
  }
  env.config_dir = paths::user_config_dir();
  return env;
}

Result<void, AutostartError> write_autostart_entry(const AutostartEnvironment& env) {
  if (!env.exe_path) return err(AutostartError::io(env.exe_path.error()));
  const std::string& exe = *env.exe_path;
  // The entry is text, so a path changed by lossy UTF-8 conversion is refused; the entry would
  // otherwise name a different file. This happens before any folder is created.
  if (sidecar::http_text::utf8_lossy(exe) != exe) return err(AutostartError::path_parse());
  if (!env.config_dir) return err(AutostartError::path_parse());
  const auto folder = *env.config_dir / kAutostartFolder;
  std::error_code ec;
  // An existing folder is not an error, so writing the entry again simply replaces it.
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(AutostartError::io(process::os_error_text(ec.value())));
  if (auto w = replace_file_content(folder / kAutostartFile, autostart_entry_text(exe)); !w) {
    return err(AutostartError::io(w.error()));
  }
  return ok();
}

Result<void, AutostartError> write_autostart_entry() {
  return write_autostart_entry(current_autostart_environment());
}

// The executable path is not consulted, so removal works even when it is unknown.
Result<void, AutostartError> remove_autostart_entry(const AutostartEnvironment& env) {
  if (!env.config_dir) return err(AutostartError::path_parse());
  const auto file = *env.config_dir / kAutostartFolder / kAutostartFile;
  // An entry that is already absent counts as removed, so repeated calls succeed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return err(AutostartError::io(process::os_error_text(errno)));
  }
  return ok();
}

Result<void, AutostartError> remove_autostart_entry() {
  return remove_autostart_entry(current_autostart_environment());
}

}  // namespace quorvane::cli
