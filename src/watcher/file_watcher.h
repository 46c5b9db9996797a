#pragma once
// FileWatcher: the per-pair folder watcher. One per process, created at
// start-up and shared as managed state (key "watcher").
//
// Local changes under a watched pair's folder are filtered (clutter,
// version-control metadata, symbolic links, ignore rules, the pair's own
// batches), written to the activity log as "file_change" entries, and arm the
// pair's debounce; when a debounce runs out without a newer change, the
// automatic run is started for the pair through the `RunPairFn` hook.
//
// How the rest of the program plugs in:
//   - the automatic run: `set_run_pair` (or FileWatcherOptions::run_pair).
//     The hook is called after the debounce was claimed and the pair is
//     still watched, active and stored; it suppresses the pair around its
//     batch itself (suppress/unsuppress).
//   - sync_execute: suppress before its batch task, unsuppress after it.
//   - the countdowns command and the scheduler: debounce_countdowns(),
//     debounce_deadlines().
//   - notifications: `set_notifier` with commands::notifications::bind_notifier.
//   - start-up: FileWatcher::create, then watch_active_pairs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"
#include "watcher/change_event.h"
#include "watcher/debouncer.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::watcher {

// The debounce when watcherDebounceSecs is missing at creation.
inline constexpr std::int64_t kDefaultDebounceSecs = 40;
// Stored values are held to this range: the settings screen offers 2 to 60.
inline constexpr std::int64_t kMaxDebounceSecs = 24 * 60 * 60;
// A change read this long after a pair's last batch ended still counts as
// the batch's own (see SuppressionTable).
inline constexpr std::chrono::milliseconds kSuppressionTail{1000};

// The automatic run of one pair after its debounce: the pair id and the
// relative path every change of the debounce named, if there was one.
using RunPairFn =
    std::function<runtime::Task<void>(std::string pair_id, std::optional<std::string> path)>;

// notifications::notify_if_enabled bound to the application and the store:
// (preference key, default channel, title, body).
using NotifyFn = std::function<void(std::string_view key, std::string_view default_channel,
                                    std::string title, std::string body)>;

struct FileWatcherOptions {
  DebouncerOptions debouncer;
  std::chrono::milliseconds suppression_tail = kSuppressionTail;
  RunPairFn run_pair;
  NotifyFn notify;
};

namespace detail {
struct WatcherState;
}

class FileWatcher {
 public:
  // Reads watcherDebounceSecs (40 when missing or unreadable) and the ignore
  // rules, listens to "settings:changed", and starts the inotify layer.
  // Nothing is watched yet. Fails with "Failed to create file watcher
  // debouncer: {}".
  [[nodiscard]] static Result<std::shared_ptr<FileWatcher>, std::string> create(
      std::shared_ptr<db::DbPool> db, std::shared_ptr<app::AppHandle> app,
      FileWatcherOptions options = {});

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops the inotify layer and ends every armed debounce without a run.
  ~FileWatcher();

  // Watches a pair's local path: the folder itself, the folder holding a
  // single-file pair, or the parent of a folder that does not exist yet.
  // Errors: "Cannot watch root file: {}", "Path (or parent) does not exist:
  // {}", "Failed to watch path {}: {}".
  Status watch(std::string_view pair_id, std::string_view local_path);
  // Error: "Failed to unwatch path {}: {}".
  Status unwatch(std::string_view local_path);
  // Watches the pairs whose watch failed because neither their folder nor
  // its parent existed, now that they do: the first sync creates a mapped
  // folder, and its changes must not wait for a restart. Blocking; a pair
  // still missing stays pending, a failure is logged.
  void watch_pending();

  [[nodiscard]] bool is_ignored(std::string_view relative_path) const;

  // Counted: the pair stays suppressed until every suppress has its unsuppress.
  void suppress(std::string_view pair_id);
  void unsuppress(std::string_view pair_id);

  // Pair id -> whole seconds left, for the debounces whose deadline is ahead.
  [[nodiscard]] std::map<std::string, std::uint64_t> debounce_countdowns() const;
  // Pair id -> deadline of every armed debounce.
  [[nodiscard]] std::map<std::string, SteadyTime> debounce_deadlines() const;

  void set_run_pair(RunPairFn run_pair);
  void set_notifier(NotifyFn notify);

  // The inotify layer's handler; public so that deliveries can be fed by hand.
  void handle_events(const Delivery& delivery);

  [[nodiscard]] std::int64_t debounce_secs() const;
  // inotify watches in use.
  [[nodiscard]] std::size_t watch_count() const;
  // Local path -> pair id of every watched pair.
  [[nodiscard]] std::map<std::string, std::string> watched_pairs() const;

 private:
  FileWatcher(std::shared_ptr<detail::WatcherState> state, std::unique_ptr<Debouncer> debouncer,
              std::uint64_t listener);

  std::shared_ptr<detail::WatcherState> state_;
  // Guards the calls that change what the layer watches; taken before the
  // state's map of watched paths.
  std::mutex debouncer_mutex_;
  std::unique_ptr<Debouncer> debouncer_;
  std::uint64_t listener_ = 0;
  // Local path -> pair id of the watches that wait for their folder.
  std::mutex pending_mutex_;
  std::map<std::string, std::string> pending_;
};

// Start-up: watches every active pair; a failure is logged as the warning
// "Failed to watch pair {}: {}". Blocking (file-system and store work).
void watch_active_pairs(FileWatcher& watcher, const db::DbPool& db);

}  // namespace quorvane::watcher
