#include "db/db_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/private_files.h"
#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/damaged_file.h"
#include "db/schema.h"
#include "telemetry/log.h"

namespace quorvane::db {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::db::db_pool";
constexpr mode_t kDirMode = 0777;  // reduced by the umask

// mkdir -p: 0 on success (also when the folder exists), else the errno.
int create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), kDirMode) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    const auto parent = dir.parent_path();
    if (parent != dir) {
      if (const int pe = create_dir_all(parent); pe != 0) return pe;
      if (::mkdir(dir.c_str(), kDirMode) == 0) return 0;
      e = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

Result<std::uint64_t, int> stat_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

template <class Customizer>
PoolConfig pool_config(std::string_view name, const std::filesystem::path& path, std::size_t size,
                       const DbPoolOptions& o) {
  PoolConfig c;
  c.name = std::string(name);
  c.path = path.string();
  c.size = size;
  c.connection_wait = o.connection_wait;
  c.max_lifetime = o.max_lifetime;
  c.idle_limit = o.idle_limit;
  c.sweep_interval = o.sweep_interval;
  c.first_retry_delay = o.first_retry_delay;
  c.clock = o.clock;
  c.on_acquire = [customizer = Customizer{o.busy_timeout},
                  extra = o.extra_setup](Connection& conn) -> SqlResult<void> {
    if (auto r = customizer.on_acquire(conn); !r) return r;
    if (extra) return extra(conn);
    return ok();
  };
  return c;
}

// The store names every synced file: its folder and files are the owner's
// only. SQLite gives its -wal and -shm files the mode of the database file,
// so each database file exists with mode 0600 before SQLite opens it; the
// side files of an earlier version are narrowed too.
void make_store_private(const std::filesystem::path& data_dir) {
  auto report = [](const Status& done) {
    if (!done) QV_WARN(kTarget, "Could not make the store private: {}", done.error());
  };
  report(private_files::make_private_dir(data_dir));
  for (std::string_view name : {kSyncStateFileName, kLogsFileName}) {
    const auto file = data_dir / name;
    report(private_files::ensure_private_file(file));
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      report(private_files::restrict_file(file.string() + side));
    }
  }
}

// The activity log is a record only: a damaged one is kept aside for a look
// and a new one started, so syncing never stops over it.
DbResult<std::optional<std::string>> set_aside_damaged_log(const std::filesystem::path& logs_path) {
  auto damage = unreadable_database(logs_path);
  if (!damage) return std::optional<std::string>();
  auto kept = set_aside_damaged(logs_path);
  if (!kept) {
    QV_ERROR(kTarget, "The activity log {} is damaged ({}) and {}", logs_path.string(),
             damage->message, kept.error());
    return err(DbError::sqlite(*damage));
  }
  QV_WARN(kTarget, "The activity log was damaged ({}); kept as {}, a new one is started",
          damage->message, kept->string());
  return std::optional<std::string>(
      fmt::format("The damaged log was kept as {} ({})", kept->string(), damage->message));
}

void record_log_replaced(const DbPool& db, const std::string& detail) {
  ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = "warning";
  event.category = "sync";
  event.title = std::string(kLogReplacedTitle);
  event.detail = detail;
  if (auto written = db.insert_activity_event(event); !written) {
    QV_WARN(kTarget, "Failed to insert activity event: {}", written.error().to_string());
  }
}

}  // namespace

DbPool::DbPool(std::filesystem::path logs_db_path, std::unique_ptr<ConnectionPool> sync_state_pool,
               std::unique_ptr<ConnectionPool> logs_pool, FileSizeFn file_size)
    : logs_db_path_(std::move(logs_db_path)),
      sync_state_pool_(std::move(sync_state_pool)),
      logs_pool_(std::move(logs_pool)),
      file_size_(std::move(file_size)) {}

DbPool::~DbPool() = default;

DbResult<std::shared_ptr<DbPool>> DbPool::create(const std::filesystem::path& data_dir,
                                                 DbPoolOptions options) {
  if (const int e = create_dir_all(data_dir); e != 0) {
    return err(DbError::migration(os_error_text(e)));
  }
  make_store_private(data_dir);
  const auto sync_state_path = data_dir / kSyncStateFileName;
  const auto logs_path = data_dir / kLogsFileName;
  // The sync state is never moved or replaced: without it every pair's
  // baseline is gone. Its damage is reported at once, not after the pool's
  // wait.
  if (auto damage = unreadable_database(sync_state_path)) return err(DbError::sqlite(*damage));
  auto log_replaced = set_aside_damaged_log(logs_path);
  if (!log_replaced) return err(std::move(log_replaced).error());
  if (*log_replaced) make_store_private(data_dir);

  auto sync_state_pool = ConnectionPool::build(pool_config<SyncStateCustomizer>(
      kSyncStateFileName, sync_state_path, kSyncStatePoolSize, options));
  if (!sync_state_pool) return err(DbError::pool(std::move(sync_state_pool).error()));
  auto logs_pool = ConnectionPool::build(
      pool_config<LogsCustomizer>(kLogsFileName, logs_path, kLogsPoolSize, options));
  if (!logs_pool) return err(DbError::pool(std::move(logs_pool).error()));

  FileSizeFn file_size = options.file_size ? options.file_size : FileSizeFn(stat_file_size);
  std::shared_ptr<DbPool> db(new DbPool(logs_path, std::move(*sync_state_pool),
                                        std::move(*logs_pool), std::move(file_size)));
  db->setting_read_attempts_ = std::max(1, options.setting_read_attempts);
  db->setting_retry_pause_ =
      options.setting_retry_pause
          ? std::move(options.setting_retry_pause)
          : std::function<void()>([] { std::this_thread::sleep_for(kSettingRetryPause); });

  {
    auto sync_conn = db->checkout_sync_state();
    if (!sync_conn) return err(std::move(sync_conn).error());
    if (auto r = run_migrations(sync_conn->get()); !r) return err(std::move(r).error());

    // Held together with the sync-state connection, as at every start.
    auto logs_conn = db->checkout_logs();
    if (!logs_conn) return err(std::move(logs_conn).error());
    auto logs_version = get_schema_version(logs_conn->get());
    if (!logs_version) return err(std::move(logs_version).error());
    if (*logs_version < kLogsSchemaVersion) {
      if (auto r = run_logs_migrations(logs_conn->get()); !r) return err(std::move(r).error());
    }
  }
  // Once the log's one connection is back in its pool.
  if (*log_replaced) record_log_replaced(*db, **log_replaced);
  QV_DEBUG(kTarget, "State store open in {}", data_dir.string());
  return db;
}

DbResult<PooledConnection> DbPool::checkout_sync_state() const {
  auto c = sync_state_pool_->get();
  if (!c) return err(DbError::pool(std::move(c).error()));
  return std::move(*c);
}

DbResult<PooledConnection> DbPool::checkout_logs() const {
  auto c = logs_pool_->get();
  if (!c) return err(DbError::pool(std::move(c).error()));
  return std::move(*c);
}

}  // namespace quorvane::db
