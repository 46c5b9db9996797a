// What the watcher makes of one delivery of the inotify layer: filtering,
// attribution to a pair, the activity entry and the debounce.

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "commands/preferences.h"
#include "db/db_pool.h"
#include "telemetry/log.h"
#include "watcher/path_text.h"
#include "watcher/titles.h"
#include "watcher/watcher_state.h"

namespace quorvane::watcher::detail {
namespace {

// Turns one delivery of errors and change events into activity entries and debounce calls for the
// pairs concerned. Errors are handled before events; each event is then matched against its own
// snapshot of the watched folders, renames as a whole and other events one path at a time. On both
// routes longest_match picks the owning pair, suppression and the ignore rules may end the work
// silently, and only then does an activity entry get written and the debounce armed. The entry
// comes first, but a failed write is only logged, so the debounce still follows.
constexpr std::string_view kTarget = "quorvane_lib::sync_engine::watcher";

using Snapshot = std::vector<std::pair<std::string, std::string>>;

// The pointers refer into the Snapshot that was searched, so a Match is valid only while that
// snapshot is alive and unchanged.
struct Match {
  const std::string* local_path = nullptr;
  const std::string* pair_id = nullptr;
  std::string relative;  // below the local path; "" for the pair's root
};

// The pair whose local path is the longest (by components) at or above `path`.
std::optional<Match> longest_match(const Snapshot& watched, std::string_view path) {
  std::optional<Match> best;
  std::size_t best_depth = 0;
  for (const auto& [local, id] : watched) {
    auto rel = relative_below(path, local);
    if (!rel) continue;
    const std::size_t depth = path_components(local).size();
    // With /a and /a/b both watched, /a/b/c.txt lies below each; /a/b has one component more and
    // wins, giving the relative path c.txt. At equal depth the first one found stays.
    if (!best || depth > best_depth) {
      best = Match{&local, &id, std::move(*rel)};
      best_depth = depth;
    }
  }
  return best;
}

// lstat looks at the link itself rather than its target. A path that no longer exists yields
// false, which lets removals through.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The comparison is exact in case, and only the last component is passed in: a dot file is
// clutter, but a plain file inside a dot folder is not.
bool is_clutter_name(std::string_view name) {
  return name == "Thumbs.db" || name == "desktop.ini" || name.starts_with("~$") ||
         name.starts_with(".");
}

// The path as it was given, without leading separators (for an end of a
// rename that lies outside the pair).
std::string strip_leading_separators(std::string_view text) {
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  return std::string(text);
}

void write_activity(const WatcherState& state, const std::string& pair_id, std::string title,
                    std::string detail, std::string_view failure_text) {
  db::ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = "info";
  event.category = "file_change";
  event.sync_pair_id = pair_id;
  event.title = std::move(title);
  event.detail = std::move(detail);
  if (auto written = state.db->insert_activity_event(event); !written) {
    QV_ERROR(kTarget, "{}: {}", failure_text, written.error().to_string());
  }
}

void handle_path(const std::shared_ptr<WatcherState>& state, const Snapshot& watched,
                 const ChangeEvent& event, const std::string& raw_path) {
  const std::string text = lossy_utf8(raw_path);
  std::string_view name = file_name(text);
  // A path without a last component still goes on through the filters, under a placeholder name
  // that is not clutter.
  if (name.empty()) name = "File";
  if (is_clutter_name(name)) return;
  // Needs a separator on both sides, so it catches what lies inside a .git folder at any depth.
  // The folder itself has already been dropped by its leading dot.
  if (text.find("/.git/") != std::string::npos || text.find("\\.git\\") != std::string::npos) {
    return;
  }
  // The file system is asked with the raw bytes, because the lossy conversion may have altered the
  // name.
  if (is_symlink(raw_path)) {
    QV_WARN(kTarget, "Ignored symlink event: {}", text);
    return;
  }
  if (watched.empty()) return;
  auto match = longest_match(watched, text);
  if (!match) return;
  const std::string& pair_id = *match->pair_id;
  if (state->suppression.covers(pair_id, event.first_seen, event.last_seen)) return;
  const std::string& rel = match->relative;
  // An empty relative path is the pair's own root. It skips both ignore tests, so a change to the
  // root itself is reported.
  if (!rel.empty() && state->in_program_folder(*match->local_path, rel)) return;
  if (!rel.empty() && state->is_ignored(rel)) {
    QV_DEBUG(kTarget, "Watcher: ignoring change to ignored path '{}'", rel);
    return;
  }
  write_activity(*state, pair_id, local_title(single_path_words(event.kind, event.detail)), rel,
                 "Failed to log file watch event");
  schedule_debounce(state, pair_id, rel);
}

// Which ends of a rename a pair may count as its own.
enum class Ends { kBoth, kOldOnly, kNewOnly };

// One pair's view of a rename.
void report_rename(const std::shared_ptr<WatcherState>& state, const std::string& pair_id,
                   const std::string& local_path, const std::string& old_text,
                   const std::string& new_text, Ends ends) {
  // An end excluded by `ends` counts as outside even when it lies below local_path, as happens
  // with nested pairs. With pairs /a and /a/b, moving /a/x to /a/b/x reaches pair /a as kOldOnly:
  // the old end is x, and the new one is shown as a/b/x, not b/x.
  auto old_rel = ends == Ends::kNewOnly ? std::nullopt : relative_below(old_text, local_path);
  auto new_rel = ends == Ends::kOldOnly ? std::nullopt : relative_below(new_text, local_path);
  const std::string old_r = old_rel ? *old_rel : strip_leading_separators(old_text);
  const std::string new_r = new_rel ? *new_rel : strip_leading_separators(new_text);
  // The program folder test takes a path relative to the pair, so it runs only for an end inside
  // it. The ignore rules are applied to an outside end too, using its stripped full path.
  const bool old_ignored =
      !old_r.empty() &&
      ((old_rel && state->in_program_folder(local_path, old_r)) || state->is_ignored(old_r));
  const bool new_ignored =
      !new_r.empty() &&
      ((new_rel && state->in_program_folder(local_path, new_r)) || state->is_ignored(new_r));
  const auto old_parent = parent_path(old_text);
  const auto new_parent = parent_path(new_text);
  // A missing parent on either side counts as different parents.
  const bool same_parent = old_parent && new_parent && same_path(*old_parent, *new_parent);
  RenameReport report = classify_rename(old_rel.has_value(), new_rel.has_value(), old_r, new_r,
                                        old_ignored, new_ignored, same_parent);
  if (report.dropped) {
    QV_DEBUG(kTarget, "Watcher: skipping rename touching only ignored paths ({} -> {})", old_r,
             new_r);
    return;
  }
  const NounVerb words{rename_noun(file_name(old_text), file_name(new_text)), report.verb};
  write_activity(*state, pair_id, local_title(words), std::move(report.detail),
                 "Failed to log rename/move event");
  schedule_debounce(state, pair_id, std::move(report.changed_path));
}

// Reads both paths by index, so the event must carry two; handle_events sends only events for
// which is_rename() holds.
void handle_rename(const std::shared_ptr<WatcherState>& state, const Snapshot& watched,
                   const ChangeEvent& event) {
  if (watched.empty()) return;
  const std::string old_text = lossy_utf8(event.paths[0]);
  const std::string new_text = lossy_utf8(event.paths[1]);
  auto old_match = longest_match(watched, old_text);
  auto new_match = longest_match(watched, new_text);
  if (!old_match && !new_match) return;
  const bool one_pair = old_match && new_match && *old_match->local_path == *new_match->local_path;
  if (one_pair || !old_match || !new_match) {
    // When only one end matched, kBoth is still right: relative_below finds nothing for the other
    // end, which therefore counts as outside.
    const Match& m = old_match ? *old_match : *new_match;
    if (state->suppression.covers(*m.pair_id, event.first_seen, event.last_seen)) return;
    report_rename(state, *m.pair_id, *m.local_path, old_text, new_text, Ends::kBoth);
    return;
  }
  // Each end belongs to the pair it lies in most deeply: the item left one
  // pair and arrived in the other, and both are told.
  for (const Match* m : {&*old_match, &*new_match}) {
    // Suppression is judged for each pair separately, so a suppressed pair does not silence the
    // other one.
    if (state->suppression.covers(*m->pair_id, event.first_seen, event.last_seen)) continue;
    // Seen from this pair, the other end lies outside it.
    report_rename(state, *m->pair_id, *m->local_path, old_text, new_text,
                  m == &*old_match ? Ends::kOldOnly : Ends::kNewOnly);
  }
}

// The kernel dropped notifications: any pair may have changed.
void arm_every_pair(const std::shared_ptr<WatcherState>& state, const WatchError& error) {
  // A set, so that a pair appearing several times in the snapshot is armed once.
  std::set<std::string> pairs;
  for (const auto& [path, id] : state->watched_snapshot()) pairs.insert(id);
  for (const auto& id : pairs) {
    if (state->suppression.covers(id, error.seen, error.seen)) continue;
    // No single path is known to have changed, hence none is passed on.
    schedule_debounce(state, id, std::nullopt);
  }
}

void handle_error(const std::shared_ptr<WatcherState>& state, const WatchError& error) {
  QV_ERROR(kTarget, "Watch error: {}", error.message);
  switch (error.kind) {
    case WatchErrorKind::kOverflow:
      arm_every_pair(state, error);
      break;
    case WatchErrorKind::kWatchLimit: {
      // Matches are collected under the lock and reported after its release, so the database write
      // and the notification do not run while watched_mutex is held. Roots are compared with the
      // entry's target, but the user is shown the path it is registered under.
      std::vector<std::pair<std::string, std::string>> affected;
      {
        std::lock_guard lock(state->watched_mutex);
        for (const auto& [path, entry] : state->watched) {
          for (const auto& root : error.roots) {
            if (same_path(entry.target, root)) affected.emplace_back(entry.pair_id, path);
          }
        }
      }
      for (const auto& [id, path] : affected) report_watch_limit(*state, id, path, true);
      break;
    }
    case WatchErrorKind::kOther:
      break;
  }
}

}  // namespace

void handle_events(const std::shared_ptr<WatcherState>& state, const Delivery& delivery) {
  for (const WatchError& error : delivery.errors) handle_error(state, error);
  for (const ChangeEvent& event : delivery.events) {
    if (event.kind == EventKind::kAny || event.kind == EventKind::kAccess) continue;
    // Taken anew for each event, so pairs added or removed during a long delivery are respected,
    // and kept alive while the handlers hold pointers into it.
    const Snapshot watched = state->watched_snapshot();
    if (event.is_rename()) {
      handle_rename(state, watched, event);
    } else {
      for (const std::string& path : event.paths) handle_path(state, watched, event, path);
    }
  }
}

void report_watch_limit(WatcherState& state, const std::string& pair_id,
                        const std::string& local_path, bool partial) {
  {
    std::lock_guard lock(state.limit_mutex);
    // The pair is marked before anything is written: concurrent callers report once between them,
    // and a failed write is not tried again while the mark stands.
    if (!state.limit_reported.insert(pair_id).second) return;
  }
  db::ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = "warning";
  event.category = "sync";
  // A failed lookup and a pair that is not found both leave the account unset; the entry is
  // written all the same.
  if (auto pair = state.db->get_sync_pair(pair_id); pair && *pair) {
    event.account_id = (*pair)->account_id;
  }
  event.sync_pair_id = pair_id;
  event.title = "File changes not followed";
  event.detail = fmt::format(
      "The system's limit of watched folders (fs.inotify.max_user_watches) is reached, so "
      "changes in {}{} are not noticed as they happen. The pair still syncs on its schedule. "
      "Raise the limit and restart the application to have changes followed again.",
      partial ? "new folders under " : "", local_path);
  if (auto written = state.db->insert_activity_event(event); !written) {
    QV_ERROR(kTarget, "Failed to log the watch limit for pair {}: {}", pair_id,
             written.error().to_string());
  }
  QV_WARN(kTarget, "Changes of pair {} are not followed: the inotify watch limit is reached",
          pair_id);
  // The hook may be unset; the activity entry and the log line then remain the only report.
  if (NotifyFn notify = state.notify_hook()) {
    namespace prefs = commands::preferences;
    notify(prefs::kNotifyOnSyncError.key, prefs::kNotifyOnSyncError.fallback,
           "File changes not followed",
           fmt::format("{}: the system's limit of watched folders is reached; the pair still "
                       "syncs on its schedule.",
                       local_path));
  }
}

}  // namespace quorvane::watcher::detail
