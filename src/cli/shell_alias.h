#pragma once
// The shell alias `quorvane` for the running executable, added to the
// user's shell start-up files, and the executable's path as the page shows it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::cli {

inline constexpr std::string_view kAliasPrefix = "alias quorvane";
inline constexpr std::string_view kAliasMarker = "# Quorvane CLI";

// The executable's path (canonical when that works), malformed UTF-8
// replaced by U+FFFD; fails with "Failed to determine executable path.".
[[nodiscard]] Result<std::string, std::string> current_exe_path();

// The alias definition for bash and zsh, and for fish. Both shells read the
// alias text twice (when the alias is defined and again when it is used), so
// the path is quoted for each reading: no character of it is ever run.
[[nodiscard]] std::string posix_alias_line(std::string_view exe_path);
[[nodiscard]] std::string fish_alias_line(std::string_view exe_path);

// Whether a line of a start-up file is one of ours: the alias definition
// (`alias quorvane=` or `alias quorvane ` after leading white space).
[[nodiscard]] bool is_own_alias_line(std::string_view line, std::string_view prefix);

// Puts the marker and the alias line at the end of the file, dropping our
// earlier alias lines and markers; line endings become line feeds. True when
// the file was rewritten, false when it already held the alias line. The
// rewrite goes through a temporary file (see atomic_file.h).
[[nodiscard]] Result<bool, std::string> upsert_alias_block(const std::filesystem::path& file,
                                                           std::string_view alias_line,
                                                           std::string_view prefix);

// Seams for tests; the defaults are the running executable and the user's
// home folder.
struct AliasEnvironment {
  std::optional<std::string> exe_path;
  std::optional<std::filesystem::path> home;
};
[[nodiscard]] AliasEnvironment current_alias_environment();

// Adds the alias to each existing start-up file (.zshrc, .bashrc,
// .bash_profile, .config/fish/config.fish); answers the report text or the
// failure text.
[[nodiscard]] Result<std::string, std::string> install_shell_alias(const AliasEnvironment& env);
[[nodiscard]] Result<std::string, std::string> install_shell_alias();

}  // namespace quorvane::cli
