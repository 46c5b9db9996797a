/*
 * Gathers the version, schema and path facts of one installation and turns them into JSON.
 * settings_system_info drives it: it reads the database facts first, resolves the data folder next
 * and runs rclone last, so the short database work is over before a child process can stall. A
 * database or folder failure ends the command with that step's text, while a missing rclone
 * version is an ordinary outcome and leaves the field empty. The folder and rclone steps are
 * functions in the options, so a caller can replace either.
 */
#include "commands/system_info.h"

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/config.h"
#include "base/paths.h"
#include "base/process.h"
#include "db/db_pool.h"
#include "db/sqlite.h"
#include "safety/path_text.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "quorvane_lib::commands::settings";
constexpr std::string_view kAction = "settings_system_info";

// Returns a view into the argument, so the caller's text must outlive it. Whitespace alone gives
// an empty view; otherwise both searches succeed and last is at least first: " a b " has first 1
// and last 3, and three characters are kept.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The single text value of a one-row query.
Result<std::string, std::string> query_text(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(std::move(stmt).error().message);
  auto row = stmt->step();
  if (!row) return err(std::move(row).error().message);
  if (!*row) return err(std::string("query returned no rows"));
  auto text = stmt->read_text(0);
  if (!text) return err(std::move(text).error().message);
  return std::move(text).value();
}

// Plain values copied out of the databases, so nothing here depends on the connections once they
// are given back.
struct StoreFacts {
  std::int64_t sync_state_schema = 0;
  std::int64_t logs_schema = 0;
  std::string sqlite_version;
};

// Holds one connection of each pool only for the three short queries.
Result<StoreFacts, std::string> read_store_facts(const db::DbPool& db) {
  auto sync_conn = db.sync_state_pool().get();
  if (!sync_conn) return err(std::move(sync_conn).error());
  auto logs_conn = db.logs_pool().get();
  if (!logs_conn) return err(std::move(logs_conn).error());
  StoreFacts facts;
  auto sync_version = settings::schema_version(sync_conn->get());
  if (!sync_version) return err(std::move(sync_version).error());
  facts.sync_state_schema = *sync_version;
  auto logs_version = settings::schema_version(logs_conn->get());
  if (!logs_version) return err(std::move(logs_version).error());
  facts.logs_schema = *logs_version;
  // Either connection would do, since sqlite_version() reports the SQLite library the process runs
  // with, not a property of a database file.
  auto sqlite = query_text(sync_conn->get(), "SELECT sqlite_version()");
  if (!sqlite) return err(std::move(sqlite).error());
  facts.sqlite_version = std::move(sqlite).value();
  return facts;
}

}  // namespace

// Keys come out in the order they are set, because ordered_json keeps insertion order. A missing
// rclone version is written as null, so the key is present either way.
Json to_json(const SystemInfo& info) {
  Json j = Json::object();
  j["appName"] = info.app_name;
  j["appVersion"] = info.app_version;
  j["frameworkVersion"] = info.framework_version;
  j["backendVersion"] = info.backend_version;
  j["rcloneVersion"] = info.rclone_version ? Json(*info.rclone_version) : Json(nullptr);
  j["sqliteVersion"] = info.sqlite_version;
  j["syncStateSchemaVersion"] = info.sync_state_schema_version;
  j["logsSchemaVersion"] = info.logs_schema_version;
  j["syncStateDbPath"] = info.sync_state_db_path;
  j["logsDbPath"] = info.logs_db_path;
  j["os"] = info.os;
  j["arch"] = info.arch;
  return j;
}

std::string_view backend_version() { return app::kProductVersion; }

std::string_view os_name() { return "linux"; }

// The answer is fixed at compile time: a 32-bit x86 build reports "x86" even on a 64-bit
// processor, and a 32-bit RISC-V build falls through to "unknown".
std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

namespace settings {

Result<std::int64_t, std::string> schema_version(db::Connection& conn) {
  // MAX over an empty table is NULL, which COALESCE turns into 0; a missing table is an error from
  // SQLite instead.
  auto stmt = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return err(std::move(stmt).error().message);
  auto row = stmt->step();
  if (!row) return err(std::move(row).error().message);
  if (!*row) return err(std::string("query returned no rows"));
  auto version = stmt->read_i64(0);
  if (!version) return err(std::move(version).error().message);
  return *version;
}

std::optional<std::string> first_nonempty_line(std::string_view output) {
  // The views below point into this repaired copy, so it has to live until the result is copied
  // out.
  const std::string text = safety::lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Without a newline, end is npos and substr takes the whole rest. For "\n rclone v1\r\nos" the
    // first pass finds a blank line, the second trims the space and the carriage return and
    // returns "rclone v1".
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> rclone_version(std::chrono::milliseconds timeout) {
  process::Command command(sidecar::rclone_binary::rclone_program());
  command.arg("version");
  process::RunOptions options;
  options.timeout = timeout;
  auto output = process::run(command, options);
  if (!output) {
    QV_DEBUG(kTarget, "rclone version could not start: {}", output.error().message);
    return std::nullopt;
  }
  // Checked before the exit status, so that a hung run gets its own warning; a plain failing exit
  // gives nothing and logs nothing here.
  if (output->timed_out) {
    QV_WARN(kTarget, "rclone version did not answer within {} ms; reporting no version",
            timeout.count());
    return std::nullopt;
  }
  if (!output->status.success()) return std::nullopt;
  return first_nonempty_line(output->stdout_text);
}

}  // namespace settings

SystemInfoOptions SystemInfoOptions::defaults() {
  SystemInfoOptions o;
  o.app_data_dir = []() -> Result<std::filesystem::path, std::string> {
    if (auto dir = paths::app_data_dir()) return *dir;
    return err(std::string("could not resolve the application data directory: no home directory"));
  };
  o.rclone_version = [] { return settings::rclone_version(); };
  return o;
}

Result<SystemInfo, std::string> settings_system_info(const db::DbPool& db,
                                                     const app::PackageInfo& package,
                                                     const SystemInfoOptions& options) {
  telemetry::action_start(kAction, Json::object());
  auto facts = read_store_facts(db);
  if (!facts) return err(std::move(facts).error());
  auto data_dir =
      options.app_data_dir ? options.app_data_dir() : SystemInfoOptions::defaults().app_data_dir();
  if (!data_dir) return err(std::move(data_dir).error());

  SystemInfo info;
  info.app_name = package.name;
  info.app_version = package.version;
  info.framework_version = std::string(framework_version());
  info.backend_version = std::string(backend_version());
  info.rclone_version = options.rclone_version ? options.rclone_version() : std::nullopt;
  info.sqlite_version = facts->sqlite_version;
  info.sync_state_schema_version = facts->sync_state_schema;
  info.logs_schema_version = facts->logs_schema;
  info.sync_state_db_path = safety::path_text(*data_dir / db::kSyncStateFileName);
  info.logs_db_path = safety::path_text(db.logs_db_path());
  info.os = std::string(os_name());
  info.arch = std::string(arch_name());

  telemetry::action_success(kAction, Json{{"syncSchemaVersion", info.sync_state_schema_version},
                                          {"logsSchemaVersion", info.logs_schema_version},
                                          {"sqliteVersion", info.sqlite_version},
                                          {"hasRcloneVersion", info.rclone_version.has_value()}});
  return info;
}

}  // namespace quorvane::commands
