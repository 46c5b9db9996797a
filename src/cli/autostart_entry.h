#pragma once
// The login entry that starts the application hidden when the user logs in:
// autostart/quorvane.desktop below the user's configuration folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/desktop_entry.h"

namespace quorvane::cli {

using platform::desktop_entry::kAutostartFolder;
inline constexpr std::string_view kAutostartFile = platform::desktop_entry::kAutostartFileName;

class AutostartError {
 public:
  enum class Kind { Io, PathParse };
  AutostartError() = default;
  // "I/O error: {}"
  [[nodiscard]] static AutostartError io(std::string text) {
    return AutostartError(Kind::Io, std::move(text));
  }
  // "Failed to parse directory path"
  [[nodiscard]] static AutostartError path_parse() { return AutostartError(Kind::PathParse, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;

 private:
  AutostartError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_ = Kind::Io;
  std::string text_;
};

using platform::desktop_entry::autostart_entry_text;
using platform::desktop_entry::desktop_exec_argument;

// Seams for tests; the defaults are the running executable (raw bytes) and
// the user's configuration folder.
struct AutostartEnvironment {
  // Nothing with the operating system's error text when unknown.
  Result<std::string, std::string> exe_path = std::string();
  std::optional<std::filesystem::path> config_dir;
};
[[nodiscard]] AutostartEnvironment current_autostart_environment();

Result<void, AutostartError> write_autostart_entry(const AutostartEnvironment& env);
Result<void, AutostartError> write_autostart_entry();
Result<void, AutostartError> remove_autostart_entry(const AutostartEnvironment& env);
Result<void, AutostartError> remove_autostart_entry();

}  // namespace quorvane::cli
