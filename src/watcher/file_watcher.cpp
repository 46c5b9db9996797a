/*
 * Ties each pair's local path to a folder the debouncer watches, and owns what its callbacks
 * share. `create` builds the shared state, registers the settings listener and starts the
 * debouncer, which passes its deliveries with that state to `detail::handle_events`. `watch` and
 * `unwatch` change the map of watched paths and the debouncer's targets as one step, taking
 * `debouncer_mutex_` before `watched_mutex`. A path that is missing along with its parent waits in
 * `pending_` until `watch_pending` finds it. Hooks, ignore rules and armed debounces sit behind
 * mutexes of their own.
 */
#include "watcher/file_watcher.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/preferences.h"
#include "db/db_pool.h"
#include "sync_engine/program_folders.h"
#include "telemetry/log.h"
#include "watcher/path_text.h"
#include "watcher/watcher_state.h"

namespace quorvane::watcher {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::watcher";

// `kMissing` stands for every failed `stat`, so a path that cannot be reached for lack of
// permission counts as missing too.
enum class PathKind { kMissing, kFolder, kOther };

// Follows symbolic links, as the pair's folder may be one.
PathKind examine(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

// The folder to hand to the inotify layer for a pair's local path.
Result<std::string, std::string> watch_target(const std::string& local_path) {
  switch (examine(local_path)) {
    case PathKind::kFolder:
      return local_path;
    // Watching the folder rather than the file means that /data/a.txt is followed through /data,
    // and other single-file pairs in /data come to share that target.
    case PathKind::kOther: {
      auto parent = parent_path(local_path);
      if (!parent) return err(fmt::format("Cannot watch root file: {}", local_path));
      return *parent;
    }
    case PathKind::kMissing: {
      // Only the parent is tried: a pair whose folder is missing is followed
      // from the folder that will hold it.
      auto parent = parent_path(local_path);
      if (!parent || examine(*parent) == PathKind::kMissing) {
        return err(fmt::format("Path (or parent) does not exist: {}", local_path));
      }
      return *parent;
    }
  }
  // The switch returns for each enumerator; this line gives the function a result on the path the
  // compiler still sees after it.
  return err(fmt::format("Path (or parent) does not exist: {}", local_path));
}

// Several entries may share one target: /data/a.txt and /data/b.txt both map to /data. The
// debouncer is told to watch a target with its first entry and to drop it with its last, and this
// scan decides which case applies. The caller holds `watched_mutex`.
bool target_in_use(const std::map<std::string, detail::WatchedEntry>& watched,
                   std::string_view target) {
  for (const auto& [path, entry] : watched) {
    if (same_path(entry.target, target)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Copies the pairs out, so that callers can go through them without holding `watched_mutex`.
std::vector<std::pair<std::string, std::string>> WatcherState::watched_snapshot() const {
  std::lock_guard lock(watched_mutex);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(watched.size());
  for (const auto& [path, entry] : watched) out.emplace_back(path, entry.pair_id);
  return out;
}

bool WatcherState::is_ignored(std::string_view relative_path) const {
  std::lock_guard lock(ignore_mutex);
  return ignore.is_ignored(relative_path);
}

// Matches whole components: the folder "a/b" covers "a/b" and "a/b/c" but not "a/bc", because the
// character after the prefix has to be a slash. The size test comes first and keeps that index
// inside the text. A path that is no longer watched has no program folders, so the answer is
// false.
bool WatcherState::in_program_folder(const std::string& local_path,
                                     std::string_view relative_path) const {
  std::lock_guard lock(watched_mutex);
  const auto it = watched.find(local_path);
  if (it == watched.end()) return false;
  for (const std::string& folder : it->second.program_folders) {
    if (relative_path == folder ||
        (relative_path.size() > folder.size() && relative_path.starts_with(folder) &&
         relative_path[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Returns a copy, so the hook can be called after `hooks_mutex` is released and a concurrent
// `set_run_pair` does not replace it mid-call.
RunPairFn WatcherState::run_pair_hook() const {
  std::lock_guard lock(hooks_mutex);
  return run_pair;
}

NotifyFn WatcherState::notify_hook() const {
  std::lock_guard lock(hooks_mutex);
  return notify;
}

void on_settings_changed(WatcherState& state) {
  namespace prefs = commands::preferences;
  // Two checks: the read succeeded, and a value is stored. If either fails, the debounce in force
  // stays as it is rather than falling back to the default.
  if (auto stored = state.db->get_setting_i64(prefs::kWatcherDebounceSecs.key); stored && *stored) {
    state.debounce_secs.store(clamp_debounce_secs(**stored));
  }
  // The rules are loaded from the store before the lock is taken, so `is_ignored` waits only for
  // the move and not for the database.
  sync_engine::IgnoreMatcher rebuilt = sync_engine::load_ignore_settings(*state.db);
  std::lock_guard lock(state.ignore_mutex);
  state.ignore = std::move(rebuilt);
}

}  // namespace detail

Result<std::shared_ptr<FileWatcher>, std::string> FileWatcher::create(
    std::shared_ptr<db::DbPool> db, std::shared_ptr<app::AppHandle> app,
    FileWatcherOptions options) {
  namespace prefs = commands::preferences;
  std::int64_t debounce = kDefaultDebounceSecs;
  if (auto stored = db->get_setting_i64(prefs::kWatcherDebounceSecs.key); stored && *stored) {
    debounce = detail::clamp_debounce_secs(**stored);
  }
  sync_engine::IgnoreMatcher ignore = sync_engine::load_ignore_settings(*db);
  // A merged event reaches the handler a time-out plus a tick after its last
  // notification was read, later while the handler is busy with a large
  // delivery; a closed suppression window is kept well beyond that.
  const auto retention =
      options.debouncer.quiet_timeout + options.debouncer.tick + options.debouncer.max_hold;
  // `app` is copied because it is still needed for listening and unlistening below. The retention
  // above has to be computed before `options.debouncer` is moved into the debouncer.
  auto state = std::make_shared<detail::WatcherState>(
      std::move(db), app, debounce, std::move(ignore), options.suppression_tail, retention,
      std::move(options.run_pair), std::move(options.notify));

  // The listener holds the state weakly, so a registration alone does not keep it alive; an event
  // that arrives after the state is gone does nothing.
  std::weak_ptr<detail::WatcherState> weak = state;
  const app::ListenerId listener =
      app->listen("settings:changed", [weak](const nlohmann::json& /*payload*/) {
        if (auto s = weak.lock()) detail::on_settings_changed(*s);
      });

  auto debouncer = Debouncer::create(
      [state](const Delivery& delivery) { detail::handle_events(state, delivery); },
      std::move(options.debouncer));
  // No FileWatcher exists yet whose destructor would unregister the listener, so it is removed
  // here by hand.
  if (!debouncer) {
    app->unlisten(listener);
    return err(fmt::format("Failed to create file watcher debouncer: {}", debouncer.error()));
  }
  // The constructor is private, which rules out `std::make_shared`.
  return std::shared_ptr<FileWatcher>(
      new FileWatcher(std::move(state), std::move(*debouncer), listener));
}

FileWatcher::FileWatcher(std::shared_ptr<detail::WatcherState> state,
                         std::unique_ptr<Debouncer> debouncer, std::uint64_t listener)
    : state_(std::move(state)), debouncer_(std::move(debouncer)), listener_(listener) {}

// The order matters: settings events and deliveries are cut off first, so that the debouncer is
// gone before `closed` is set and the armed debounces are collected. The entries are swapped out
// under the lock and cancelled after it is released, so no send happens while the mutex is held.
FileWatcher::~FileWatcher() {
  state_->app->unlisten(listener_);
  debouncer_.reset();
  state_->closed.store(true);
  std::unordered_map<std::string, PendingDebounce> pending;
  {
    std::lock_guard lock(state_->pending.mutex);
    pending.swap(state_->pending.entries);
  }
  for (auto& [id, entry] : pending) entry.cancel.try_send(true);
}

// Also serves to watch a path again, for example once a missing folder exists: its target then
// moves from the parent to the folder itself. The steps are to pick the target, update `pending_`,
// work out the program folders, and then swap the entry under both locks.
Status FileWatcher::watch(std::string_view pair_id_in, std::string_view local_path_in) {
  const std::string pair_id(pair_id_in);
  const std::string local_path(local_path_in);
  auto target = watch_target(local_path);
  {
    std::lock_guard lock(pending_mutex_);
    // Only a missing path is kept for `watch_pending`. A failure for a root-level target is not
    // retried, and a path that has a target, even just its parent, no longer waits.
    if (!target && examine(local_path) == PathKind::kMissing) {
      pending_.insert_or_assign(local_path, pair_id);
    } else {
      pending_.erase(local_path);
    }
  }
  if (!target) return err(std::move(target.error()));

  // A pair inside a program folder is refused by every preview; only the
  // folders below the pair's need leaving out here.
  auto own = sync_engine::orchestrator::program_folder_exclusions(local_path,
                                                                  sync_engine::program_folders());
  std::vector<std::string> own_folders = own ? std::move(*own) : std::vector<std::string>{};

  std::optional<WatchFailure> failure;
  {
    std::lock_guard layer_lock(debouncer_mutex_);
    std::lock_guard lock(state_->watched_mutex);
    auto& watched = state_->watched;
    // The old entry goes first so that `target_in_use` does not count it. With /data/x moving from
    // target /data to /data/x, /data is released unless another entry still uses it. If adding the
    // new target then fails, the path stays out of the map.
    if (auto old = watched.find(local_path); old != watched.end()) {
      const std::string old_target = old->second.target;
      watched.erase(old);
      if (!same_path(old_target, *target) && !target_in_use(watched, old_target)) {
        (void)debouncer_->unwatch(old_target);
      }
    }
    if (!target_in_use(watched, *target)) {
      if (auto added = debouncer_->watch(*target); !added) failure = std::move(added.error());
    }
    if (!failure)
      watched.insert_or_assign(local_path,
                               detail::WatchedEntry{pair_id, *target, std::move(own_folders)});
  }
  // The failure is carried out of the block above so that it is reported with neither mutex held.
  if (failure) {
    if (failure->kind == WatchErrorKind::kWatchLimit) {
      detail::report_watch_limit(*state_, pair_id, local_path, /*partial=*/false);
    }
    return err(fmt::format("Failed to watch path {}: {}", *target, failure->message));
  }
  {
    std::lock_guard lock(state_->limit_mutex);
    state_->limit_reported.erase(pair_id);
  }
  QV_INFO(kTarget, "Started watching: {} (via target {})", local_path, *target);
  return ok();
}

void FileWatcher::watch_pending() {
  std::map<std::string, std::string> waiting;
  {
    // Works on a copy because `watch` locks `pending_mutex_` itself, and a `std::mutex` cannot be
    // locked twice by one thread.
    std::lock_guard lock(pending_mutex_);
    waiting = pending_;
  }
  for (const auto& [local_path, pair_id] : waiting) {
    if (examine(local_path) == PathKind::kMissing) continue;
    {
      // Unwatched meanwhile: the pair is gone.
      std::lock_guard lock(pending_mutex_);
      if (!pending_.contains(local_path)) continue;
    }
    // `watch` takes the path off `pending_` once it has a target, even if the debouncer then
    // refuses it, so such a failure is logged here and not tried again by the next call.
    if (auto watched = watch(pair_id, local_path); !watched) {
      QV_WARN(kTarget, "Failed to watch pair {}: {}", pair_id, watched.error());
    } else {
      QV_INFO(kTarget, "Watching {} now that it exists", local_path);
    }
  }
}

// Clears a waiting entry as well as a live one, so a pair removed before its folder appeared is
// not picked up later. A path that is not watched counts as success. The map entry is erased
// before the debouncer is asked, so it is gone even when an error is returned.
Status FileWatcher::unwatch(std::string_view local_path_in) {
  const std::string local_path(local_path_in);
  {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(local_path);
  }
  std::string target;
  {
    std::lock_guard layer_lock(debouncer_mutex_);
    std::lock_guard lock(state_->watched_mutex);
    auto& watched = state_->watched;
    auto it = watched.find(local_path);
    if (it == watched.end()) {
      QV_INFO(kTarget, "Stopped watching: {} (was not watched)", local_path);
      return ok();
    }
    target = it->second.target;
    watched.erase(it);
    if (!target_in_use(watched, target)) {
      if (auto removed = debouncer_->unwatch(target); !removed) {
        return err(fmt::format("Failed to unwatch path {}: {}", target, removed.error()));
      }
    }
  }
  QV_INFO(kTarget, "Stopped watching: {} (target {})", local_path, target);
  return ok();
}

bool FileWatcher::is_ignored(std::string_view relative_path) const {
  return state_->is_ignored(relative_path);
}

void FileWatcher::suppress(std::string_view pair_id) {
  state_->suppression.suppress(pair_id);
  QV_INFO(kTarget, "Suppressed watcher events for pair {}", pair_id);
}

void FileWatcher::unsuppress(std::string_view pair_id) {
  state_->suppression.unsuppress(pair_id);
  QV_INFO(kTarget, "Unsuppressed watcher events for pair {}", pair_id);
}

std::map<std::string, std::uint64_t> FileWatcher::debounce_countdowns() const {
  std::map<std::string, std::uint64_t> out;
  std::lock_guard lock(state_->pending.mutex);
  // One reading of the clock serves all entries, so the countdowns are comparable with each other.
  const SteadyTime now = SteadyClock::now();
  for (const auto& [id, entry] : state_->pending.entries) {
    // A deadline already reached would give a negative difference, which the cast to unsigned
    // would turn into a huge number. What is left is rounded down: 1.9 s shows as 1, and 0.4 s as
    // 0.
    if (entry.deadline <= now) continue;
    out[id] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(entry.deadline - now).count());
  }
  return out;
}

std::map<std::string, SteadyTime> FileWatcher::debounce_deadlines() const {
  std::map<std::string, SteadyTime> out;
  std::lock_guard lock(state_->pending.mutex);
  // Unlike the countdowns, this keeps entries whose deadline has passed but which are still in the
  // table.
  for (const auto& [id, entry] : state_->pending.entries) out[id] = entry.deadline;
  return out;
}

void FileWatcher::set_run_pair(RunPairFn run_pair) {
  std::lock_guard lock(state_->hooks_mutex);
  state_->run_pair = std::move(run_pair);
}

void FileWatcher::set_notifier(NotifyFn notify) {
  std::lock_guard lock(state_->hooks_mutex);
  state_->notify = std::move(notify);
}

void FileWatcher::handle_events(const Delivery& delivery) {
  detail::handle_events(state_, delivery);
}

std::int64_t FileWatcher::debounce_secs() const { return state_->debounce_secs.load(); }

std::size_t FileWatcher::watch_count() const { return debouncer_->watch_count(); }

std::map<std::string, std::string> FileWatcher::watched_pairs() const {
  std::map<std::string, std::string> out;
  // The snapshot is a temporary that lives as long as the loop, so its strings can be moved out
  // instead of copied.
  for (auto& [path, id] : state_->watched_snapshot()) out.emplace(std::move(path), std::move(id));
  return out;
}

void watch_active_pairs(FileWatcher& watcher, const db::DbPool& db) {
  auto pairs = db.list_sync_pairs();
  if (!pairs) {
    QV_WARN(kTarget, "Failed to list sync pairs to watch: {}", pairs.error().to_string());
    return;
  }
  for (const auto& pair : *pairs) {
    if (!pair.is_active) continue;
    // A failure does not end the loop; a pair whose folder and parent are missing has by then been
    // put in `pending_` by `watch`.
    if (auto watched = watcher.watch(pair.id, pair.local_path); !watched) {
      QV_WARN(kTarget, "Failed to watch pair {}: {}", pair.id, watched.error());
    }
  }
}

}  // namespace quorvane::watcher
