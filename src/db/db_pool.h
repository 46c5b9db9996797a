#pragma once
// DbPool: the state store. It owns a pool of two connections to
// sync-state.db and one to logs.db; every query is one of its methods. Each
// method is a blocking call on the caller's thread: it checks out a
// connection (waiting at most the connection wait), runs its statements and
// gives the connection back. Every value is bound as a statement parameter.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection_setup.h"
#include "db/error.h"
#include "db/pool.h"
#include "db/records.h"

namespace quorvane::db {

inline constexpr std::size_t kSyncStatePoolSize = 2;
inline constexpr std::size_t kLogsPoolSize = 1;
inline constexpr std::string_view kSyncStateFileName = "sync-state.db";
inline constexpr std::string_view kLogsFileName = "logs.db";
// The activity entry that tells of a damaged activity log set aside.
inline constexpr std::string_view kLogReplacedTitle =
    "The activity log could not be read; a new one was started";
// A setting read that finds the database busy or locked past the busy
// timeout is tried this many times in all before it reports the error.
inline constexpr int kSettingReadAttempts = 3;
inline constexpr std::chrono::milliseconds kSettingRetryPause{250};

// The size of a file in bytes, or the errno of the failed look-up.
using FileSizeFn = std::function<Result<std::uint64_t, int>(const std::filesystem::path&)>;

// Timings and seams; the defaults are the production values.
struct DbPoolOptions {
  std::chrono::milliseconds connection_wait = kDefaultConnectionWait;
  std::chrono::milliseconds max_lifetime = kDefaultMaxLifetime;
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
  std::chrono::milliseconds sweep_interval = kDefaultSweepInterval;
  std::chrono::milliseconds first_retry_delay = kDefaultFirstRetryDelay;
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
  std::function<SteadyClock::time_point()> clock;
  // Runs on every new connection of both pools after the standard set-up.
  std::function<SqlResult<void>(Connection&)> extra_setup;
  // Reads the size of logs.db for the trimming; default: stat(2).
  FileSizeFn file_size;
  int setting_read_attempts = kSettingReadAttempts;
  // Runs between two attempts of a setting read; default: a sleep of
  // kSettingRetryPause.
  std::function<void()> setting_retry_pause;
};

// A decimal signed 64-bit integer: an optional "+" or "-", then one or more
// ASCII digits and nothing else, within range.
[[nodiscard]] std::optional<std::int64_t> parse_setting_i64(std::string_view text);

// Upserts baseline rows on a connection whose transaction the caller holds
// (a write that must commit together with checks of its own).
DbResult<void> upsert_file_metadata_rows(Connection& conn, const std::vector<FileMetadata>& rows);

class DbPool {
 public:
  // Creates the data directory, builds both pools and brings both schemas up
  // to date. The first failure ends it; files already created stay.
  [[nodiscard]] static DbResult<std::shared_ptr<DbPool>> create(
      const std::filesystem::path& data_dir, DbPoolOptions options = {});

  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;
  ~DbPool();

  // ---- settings ----
  // Absent for a missing key (or a value that is not text). A database that
  // stays busy or locked through every attempt, and any other failure of the
  // statement, is an error: never a missing key.
  [[nodiscard]] DbResult<std::optional<std::string>> get_setting(std::string_view key) const;
  // The setting parsed as a decimal signed 64-bit integer ("+5", "-12");
  // absent when missing or not exactly such a number.
  [[nodiscard]] DbResult<std::optional<std::int64_t>> get_setting_i64(std::string_view key) const;
  DbResult<void> set_setting(std::string_view key, std::string_view value) const;
  [[nodiscard]] DbResult<std::unordered_map<std::string, std::string>> get_all_settings() const;
  DbResult<void> reset_settings() const;

  // ---- accounts ----
  [[nodiscard]] DbResult<std::optional<Account>> get_account(std::string_view id) const;
  // Oldest created_at first.
  [[nodiscard]] DbResult<std::vector<Account>> list_accounts() const;
  DbResult<void> insert_account(const Account& account) const;
  DbResult<void> rename_account(std::string_view id, std::string_view new_name) const;
  DbResult<void> update_account_status(std::string_view id, std::string_view status) const;
  // Stamps last_sync_at with the current time.
  DbResult<void> update_account_last_sync(std::string_view id) const;
  // Deletes the operations and conflicts of the account's pairs, which
  // would otherwise block delete_account.
  DbResult<void> delete_account_history(std::string_view account_id) const;
  // Deletes the account; its pairs and their baseline go with it.
  DbResult<void> delete_account(std::string_view id) const;

  // ---- sync pairs ----
  [[nodiscard]] DbResult<std::optional<SyncPair>> get_sync_pair(std::string_view id) const;
  // All pairs (or one account's), oldest created_at first.
  [[nodiscard]] DbResult<std::vector<SyncPair>> list_sync_pairs(
      std::optional<std::string_view> account_id = std::nullopt) const;
  DbResult<void> insert_sync_pair(const SyncPair& pair) const;
  // Applies the present fields and stamps updated_at.
  DbResult<void> update_sync_pair(std::string_view id, const SyncPairUpdate& update) const;
  // Deletes the pair with its conflicts, operations and baseline, all or nothing.
  DbResult<void> delete_sync_pair(std::string_view id) const;

  // ---- file baseline ----
  // Ordered by relative_path (byte order).
  [[nodiscard]] DbResult<std::vector<FileMetadata>> get_file_metadata(
      std::string_view sync_pair_id) const;
  // The rows of `relative_paths` that exist, in no particular order.
  [[nodiscard]] DbResult<std::vector<FileMetadata>> get_file_metadata_at(
      std::string_view sync_pair_id, const std::vector<std::string>& relative_paths) const;
  // Inserts or updates (by pair and path) every row, all or nothing.
  DbResult<void> upsert_file_metadata(const std::vector<FileMetadata>& rows) const;
  DbResult<void> delete_file_metadata_by_paths(
      std::string_view sync_pair_id, const std::vector<std::string>& relative_paths) const;
  // Whether the pair has any baseline row, without reading them.
  [[nodiscard]] DbResult<bool> has_file_metadata(std::string_view sync_pair_id) const;

  // ---- root devices ----
  // Absent when no sync of the pair recorded one.
  [[nodiscard]] DbResult<std::optional<RootDevice>> get_root_device(
      std::string_view sync_pair_id) const;
  DbResult<void> set_root_device(std::string_view sync_pair_id, const RootDevice& device) const;

  // ---- operation journal ----
  // All rows in one transaction, all or nothing.
  DbResult<void> insert_operations(const std::vector<SyncOperation>& operations) const;
  // Sets status, error message (NULL when absent) and executed_at = now.
  DbResult<void> update_operation_status(std::string_view id, std::string_view status,
                                         const std::optional<std::string>& error_message) const;
  // Sets "completed" (no error message, executed_at = now) on every one of
  // `ids`, in one transaction.
  DbResult<void> mark_operations_completed(const std::vector<std::string>& ids) const;
  DbResult<void> set_operation_trash_path(std::string_view id, std::string_view trash_path) const;
  // In plan order: created_at, then insertion order.
  [[nodiscard]] DbResult<std::vector<SyncOperation>> get_batch_operations(
      std::string_view batch_id) const;
  // Only what a large batch's caller needs of its rows, without reading
  // them whole: the ids of the pair's rows still "planned", and the target
  // paths of the rows in `status`; both in plan order.
  [[nodiscard]] DbResult<std::vector<std::string>> get_planned_operation_ids(
      std::string_view batch_id, std::string_view sync_pair_id) const;
  [[nodiscard]] DbResult<std::vector<std::string>> get_batch_target_paths(
      std::string_view batch_id, std::string_view status) const;
  // The operations and what they were planned against, in one transaction.
  DbResult<void> insert_planned_batch(const std::vector<SyncOperation>& operations,
                                      const BatchPlan& plan) const;
  // Absent for a batch stored without a plan.
  [[nodiscard]] DbResult<std::optional<BatchPlan>> get_batch_plan(std::string_view batch_id) const;
  // Sets "in_progress" (executed_at = now) on those of `ids` still "planned",
  // in one transaction; gives the ids it changed.
  [[nodiscard]] DbResult<std::vector<std::string>> claim_planned_operations(
      const std::vector<std::string>& ids) const;
  // Batches with a row not completed, failed or rolled back, oldest first.
  [[nodiscard]] DbResult<std::vector<std::string>> get_incomplete_batch_ids() const;

  // ---- conflicts ----
  // Merges freshly detected conflicts into the stored unresolved ones of the
  // pair (or of one folder of it): persisting ones keep their id and
  // detected_at, vanished ones are deleted. Gives the paths inserted as new.
  [[nodiscard]] DbResult<std::vector<std::string>> reconcile_conflicts(
      std::string_view sync_pair_id, const std::optional<std::string>& folder,
      const std::vector<Conflict>& conflicts) const;
  // Path -> resolution for the pair's rows with a non-empty resolution.
  [[nodiscard]] DbResult<std::unordered_map<std::string, std::string>> get_conflict_resolutions(
      std::string_view sync_pair_id) const;
  // Every pair's unresolved conflicts, newest detected_at first.
  [[nodiscard]] DbResult<std::vector<Conflict>> list_unresolved_conflicts() const;
  DbResult<void> resolve_conflict(std::string_view id, std::string_view resolution) const;
  DbResult<void> delete_conflicts_by_paths(std::string_view sync_pair_id,
                                           const std::vector<std::string>& relative_paths) const;
  // Holds one path of a pair as an unresolved conflict with the given sides,
  // replacing every stored row of that path: a resolution chosen before is
  // no answer for versions that were not there when it was chosen.
  DbResult<void> hold_conflict(const Conflict& conflict) const;

  // ---- activity log (logs.db) ----
  DbResult<void> insert_activity_event(const ActivityEvent& event) const;
  // Newest timestamp first, one page.
  [[nodiscard]] DbResult<std::vector<ActivityEvent>> query_activity_events(
      const ActivityEventFilter& filter) const;
  DbResult<void> delete_activity_event(std::string_view id) const;
  DbResult<void> clear_activity_events() const;
  // When logs.db has reached max_size_mb whole MiB: deletes the oldest
  // quarter of the entries and compacts the file.
  DbResult<void> trim_logs_db(std::uint64_t max_size_mb) const;

  // ---- connections ----
  // For maintenance and tests; queries check out their own.
  [[nodiscard]] DbResult<PooledConnection> checkout_sync_state() const;
  [[nodiscard]] DbResult<PooledConnection> checkout_logs() const;
  [[nodiscard]] ConnectionPool& sync_state_pool() const { return *sync_state_pool_; }
  [[nodiscard]] ConnectionPool& logs_pool() const { return *logs_pool_; }
  [[nodiscard]] const std::filesystem::path& logs_db_path() const { return logs_db_path_; }

 private:
  DbPool(std::filesystem::path logs_db_path, std::unique_ptr<ConnectionPool> sync_state_pool,
         std::unique_ptr<ConnectionPool> logs_pool, FileSizeFn file_size);

  // Shared by the two chunked deletions by path.
  DbResult<void> delete_by_paths(std::string_view statement_template, std::string_view sync_pair_id,
                                 const std::vector<std::string>& relative_paths) const;

  std::filesystem::path logs_db_path_;
  std::unique_ptr<ConnectionPool> sync_state_pool_;
  std::unique_ptr<ConnectionPool> logs_pool_;
  FileSizeFn file_size_;
  int setting_read_attempts_ = kSettingReadAttempts;
  std::function<void()> setting_retry_pause_;
};

}  // namespace quorvane::db
