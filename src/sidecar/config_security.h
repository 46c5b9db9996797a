#pragma once
// rclone keeps every cloud account's credentials in its configuration file.
// The program gives rclone a file of its own, <app data dir>/rclone/rclone.conf,
// encrypts it with a password only the program knows (kept in the keyring,
// or in an owner-only fallback file), and hands file and password to every
// rclone it runs.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace quorvane::sidecar::config_security {

struct Options {
  // Any one-shot rclone command (probe, check, set, listremotes).
  std::chrono::milliseconds command_timeout{30'000};
  // The whole exchange with rclone's interactive config menu.
  std::chrono::milliseconds menu_timeout{30'000};
};

// <app data dir>/rclone/rclone.conf
[[nodiscard]] std::filesystem::path config_file_in(const std::filesystem::path& app_data_dir);

// Once at start-up: obtains the password (keyring, fallback file, else a new
// one that is stored), then brings the configuration file into the encrypted
// state with mode 0600. The password and the file are remembered for the
// life of the process; the first values win.
[[nodiscard]] Status initialize(const std::filesystem::path& app_data_dir,
                                const Options& options = {});

// For a process that may never run rclone itself (the terminal client beside
// the application's worker): initialize() runs when the password is first
// needed (config_password(), config_path(), apply_to_command()), and its
// error is then theirs.
void defer_initialize(const std::filesystem::path& app_data_dir, const Options& options = {});

// How initialize() begins its error when rclone cannot load the file
// (garbage, cut short, encrypted with another password): "<this>: <path>:
// <what rclone said>". The file is then left exactly as it was.
inline constexpr std::string_view kUnreadableConfig =
    "The rclone configuration file could not be read";
[[nodiscard]] bool is_unreadable_config_error(std::string_view error);

// "rclone security is not initialized" until initialize() has set it.
[[nodiscard]] Result<std::string, std::string> config_password();
[[nodiscard]] Result<std::filesystem::path, std::string> config_path();

// For a command whose program is already set: appends "--ask-password=false",
// "--config" and the file, and puts the password into RCLONE_CONFIG_PASS
// (and drops an inherited RCLONE_PASSWORD_COMMAND, which rclone would prefer).
// Leaves the command unchanged on error.
[[nodiscard]] Status apply_to_command(process::Command& command);

// Whether the file is encrypted: rclone's own check where the build has one,
// else the marker line rclone writes at the top of an encrypted file.
[[nodiscard]] Result<bool, std::string> is_config_encrypted(const std::filesystem::path& path,
                                                            const Options& options = {});
// The marker test alone; needs neither rclone nor the password.
[[nodiscard]] Result<bool, std::string> has_encryption_marker(const std::filesystem::path& path);

// Mode exactly 0600.
[[nodiscard]] Status restrict_config_permissions(const std::filesystem::path& path);

namespace testing {
// Forgets the password, the file and what is known of rclone's abilities.
void reset();
// Sets both cells as initialize() would, without touching keyring or rclone.
void set(std::string password, std::filesystem::path config_file);
}  // namespace testing

}  // namespace quorvane::sidecar::config_security
