#pragma once
// What this installation is made of, for the About tab: versions of the
// program, its framework, rclone and SQLite, both schema versions and both
// database paths, the operating system and the processor.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::app {
struct PackageInfo;
}
namespace quorvane::db {
class Connection;
class DbPool;
}  // namespace quorvane::db

namespace quorvane::commands {

struct SystemInfo {
  std::string app_name;
  std::string app_version;
  std::string framework_version;
  std::string backend_version;
  std::optional<std::string> rclone_version;
  std::string sqlite_version;
  std::int64_t sync_state_schema_version = 0;
  std::int64_t logs_schema_version = 0;
  std::string sync_state_db_path;
  std::string logs_db_path;
  std::string os;
  std::string arch;

  bool operator==(const SystemInfo&) const = default;
};

// {"appName", "appVersion", "frameworkVersion", "backendVersion",
//  "rcloneVersion", "sqliteVersion", "syncStateSchemaVersion",
//  "logsSchemaVersion", "syncStateDbPath", "logsDbPath", "os", "arch"}
[[nodiscard]] nlohmann::ordered_json to_json(const SystemInfo& info);

// Build-time constants.
[[nodiscard]] std::string_view framework_version();  // "WebKitGTK 2.50.6"
[[nodiscard]] std::string_view backend_version();    // "5.7.0"
[[nodiscard]] std::string_view os_name();            // "linux"
[[nodiscard]] std::string_view arch_name();          // "x86_64"

namespace settings {

// How long `rclone version` may take; a hung rclone gives no version.
inline constexpr std::chrono::milliseconds kRcloneVersionTimeout{10'000};

// "SELECT COALESCE(MAX(version), 0) FROM schema_version"; the error is
// SQLite's message.
[[nodiscard]] Result<std::int64_t, std::string> schema_version(db::Connection& conn);

// The first non-empty line, trimmed, of `rclone version` (the program named
// by QUORVANE_RCLONE_PATH when that is a regular file, else "rclone" on
// PATH). Nothing when it cannot start, fails, prints only blank lines or
// outlives the time-out (it is then killed).
[[nodiscard]] std::optional<std::string> rclone_version(
    std::chrono::milliseconds timeout = kRcloneVersionTimeout);

// The first line that is not empty once trimmed, invalid UTF-8 replaced.
[[nodiscard]] std::optional<std::string> first_nonempty_line(std::string_view output);

}  // namespace settings

struct SystemInfoOptions {
  // The application data folder; the error is the resolver's text.
  std::function<Result<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::optional<std::string>()> rclone_version;

  // The user's data folder with the application identifier, and `rclone
  // version` with its time-out.
  [[nodiscard]] static SystemInfoOptions defaults();
};

// Reads both schema versions and SQLite's version on one borrowed connection
// of each pool, gives both back, and only then asks rclone: a slow rclone
// never holds the only logs.db connection. A failed check-out or query ends
// it with the pool's or SQLite's text.
[[nodiscard]] Result<SystemInfo, std::string> settings_system_info(
    const db::DbPool& db, const app::PackageInfo& package,
    const SystemInfoOptions& options = SystemInfoOptions::defaults());

}  // namespace quorvane::commands
