#pragma once
// The FileWatcher's shared state: held by the watcher, the inotify layer's
// handler, the settings listener and every debounce task. Each field has a
// lock of its own; no two are held at once except `pending` around the read
// of `debounce_secs`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "sync_engine/ignore.h"
#include "watcher/file_watcher.h"
#include "watcher/suppression.h"

namespace quorvane::watcher {

// One armed debounce of one pair.
struct PendingDebounce {
  // The relative path every change since the first arming named; absent
  // once two changes named different paths.
  std::optional<std::string> changed_path;
  SteadyTime deadline{};
  std::uint64_t generation = 0;
  // Sending true ends the debounce task without a run; dropping it ends the
  // task's wait.
  runtime::Sender<bool> cancel;
};

namespace detail {

struct WatchedEntry {
  std::string pair_id;
  std::string target;  // the folder handed to the inotify layer
  // The program's own folders below the pair's folder, relative to it: the
  // databases and logs written there are no change of the user's.
  std::vector<std::string> program_folders;
};

struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::string, PendingDebounce> entries;
};

struct WatcherState {
  WatcherState(std::shared_ptr<db::DbPool> db_in, std::shared_ptr<app::AppHandle> app_in,
               std::int64_t debounce, sync_engine::IgnoreMatcher matcher,
               std::chrono::milliseconds suppression_tail,
               std::chrono::milliseconds suppression_retention, RunPairFn run, NotifyFn notify_in)
      : db(std::move(db_in)),
        app(std::move(app_in)),
        suppression(suppression_tail, suppression_retention),
        debounce_secs(debounce),
        ignore(std::move(matcher)),
        run_pair(std::move(run)),
        notify(std::move(notify_in)) {}

  const std::shared_ptr<db::DbPool> db;
  const std::shared_ptr<app::AppHandle> app;

  mutable std::mutex watched_mutex;
  std::map<std::string, WatchedEntry> watched;  // by the local path as stored

  PendingTable pending;
  SuppressionTable suppression;
  std::atomic<std::int64_t> debounce_secs;

  mutable std::mutex ignore_mutex;
  sync_engine::IgnoreMatcher ignore;

  mutable std::mutex hooks_mutex;
  RunPairFn run_pair;
  NotifyFn notify;

  // Pairs already told that the watch limit keeps their changes from being
  // followed; cleared when the pair is watched again.
  std::mutex limit_mutex;
  std::set<std::string> limit_reported;

  std::atomic<bool> closed{false};

  // (local path, pair id) of every watched pair.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> watched_snapshot() const;
  [[nodiscard]] bool is_ignored(std::string_view relative_path) const;
  // Whether `relative_path` of the pair watched at `local_path` lies in one
  // of the program's own folders.
  [[nodiscard]] bool in_program_folder(const std::string& local_path,
                                       std::string_view relative_path) const;
  [[nodiscard]] RunPairFn run_pair_hook() const;
  [[nodiscard]] NotifyFn notify_hook() const;
};

// The inotify layer's handler.
void handle_events(const std::shared_ptr<WatcherState>& state, const Delivery& delivery);

// Arms or re-arms a pair's debounce and starts its task.
void schedule_debounce(const std::shared_ptr<WatcherState>& state, const std::string& pair_id,
                       std::optional<std::string> changed_path);

// The "settings:changed" listener: the debounce for later armings, and the
// ignore rules.
void on_settings_changed(WatcherState& state);

// Tells the user, once, that the watch limit keeps a pair's changes from
// being followed. `partial`: the pair is watched, but new folders are not.
void report_watch_limit(WatcherState& state, const std::string& pair_id,
                        const std::string& local_path, bool partial);

// A stored debounce value held to [0, kMaxDebounceSecs].
[[nodiscard]] std::int64_t clamp_debounce_secs(std::int64_t secs);

}  // namespace detail
}  // namespace quorvane::watcher
