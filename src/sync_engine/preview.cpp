/*
 * Works out what one sync of a pair would do and stores that plan without transferring anything.
 * preview_sync loads the pair and its settings, settles the folders and the scope, checks the
 * roots, and runs the diff over the resulting request. The diff then feeds two outputs: database
 * rows (conflicts, a planned batch, agreed baselines, a warning about skipped paths) and the
 * preview returned to the caller. Database work runs in blocking hops off the coroutine, and a
 * failure before the batch is recorded ends the preview with an error, except where a fallback
 * exists. The helpers in the orchestrator namespace hold the path and deletion rules.
 */
#include "sync_engine/preview.h"

// GCC 12 pairs asio's coroutine-frame operator delete with the wrong operator
// new once the frame allocation is inlined; the frames are asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "sync_engine/activity.h"
#include "sync_engine/baseline_refresh.h"
#include "sync_engine/differ.h"
#include "sync_engine/ignore.h"
#include "sync_engine/orchestrator.h"
#include "sync_engine/program_folders.h"
#include "sync_engine/root_check.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::sync_engine {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";

// The result is a view into the caller's text, so it must not outlive it. "/a/b/" gives "a/b",
// while "/" gives an empty view, which the callers below take as the root.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `inner` lies strictly inside `outer` (both without surrounding
// "/"); gives the part below `outer`.
std::optional<std::string> strictly_inside(std::string_view outer, std::string_view inner) {
  if (inner.empty() || inner == outer) return std::nullopt;
  // An empty outer path is the root of the remote, so a non-empty inner path is always below it.
  if (outer.empty()) return std::string(inner);
  // The "/" test keeps siblings apart: "docs" contains "docs/a" and yields "a", but it does not
  // contain "docs2/a", although the prefix matches.
  if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
      inner[outer.size()] == '/') {
    return std::string(inner.substr(outer.size() + 1));
  }
  return std::nullopt;
}

// Works on the text alone and does not follow symbolic links. "/a/./b/" becomes "/a/b"; the loop
// is needed because normalising keeps a final slash, and it stops at one character so that "/"
// survives.
std::string local_key(std::string_view path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Rust's debug form of an optional text, as the preview's log line shows it.
std::string debug_optional(const std::optional<std::string>& s) {
  if (!s) return "None";
  return fmt::format("Some({})", nlohmann::json(*s).dump());
}

std::string skipped_detail(const std::vector<SkippedPath>& skipped) {
  std::string detail = fmt::format(
      "{} path(s) cannot be synced safely and were left out of this sync:", skipped.size());
  // With 25 skipped paths, 20 are listed and the last line says that 5 more exist.
  const std::size_t listed = std::min(skipped.size(), kSkippedPathsListed);
  for (std::size_t i = 0; i < listed; ++i) {
    detail += fmt::format("\n{} {} ({})", skipped[i].side, skipped[i].path, skipped[i].reason);
  }
  if (skipped.size() > listed) detail += fmt::format("\n… and {} more", skipped.size() - listed);
  return detail;
}

// Records the rows of the paths both sides already agree on. Blocking.
void refresh_agreed_rows(const db::DbPool& db, const ActiveSet& active, const std::string& pair_id,
                         const ResolvedLocation& where,
                         const std::vector<BaselineRefresh>& refreshes) {
  if (refreshes.empty()) return;
  // A batch of the pair running here stores the rows of what it transfers
  // itself; the preview leaves the baseline to it. A batch in another
  // process is met by the writer, which never replaces a row stored after
  // the diff read the baseline.
  if (active.contains(pair_id)) {
    QV_DEBUG(kTarget, "Pair {} is syncing; {} agreeing path(s) left for its batch", pair_id,
             refreshes.size());
    return;
  }
  // The rows only record agreement that already exists, so a failed write is logged and the
  // preview goes on.
  auto written = orchestrator::refresh_baseline(db, pair_id, where, refreshes, rfc3339::now_text());
  if (!written) {
    QV_WARN(kTarget, "Failed to record the baseline of paths both sides agree on for pair {}: {}",
            pair_id, written.error().to_string());
    return;
  }
  if (*written != 0) {
    QV_INFO(kTarget, "Recorded the baseline of {} path(s) both sides already agree on for pair {}",
            *written, pair_id);
  }
}

// Turns an exception from the blocking call into an error text. When fn itself returns a result,
// the two nest, so callers test the outer one for a throw and the inner one for the ordinary
// failure. Callers pass lambdas that capture by reference, which holds only because they await the
// task at once.
template <class F>
runtime::Task<Result<std::invoke_result_t<F&>, std::string>> blocking(F fn) {
  try {
    co_return co_await runtime::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return err(std::string(e.what()));
  }
}

}  // namespace

nlohmann::ordered_json to_json_value(const SyncPreview& p) {
  // The ordered form keeps the keys in the order they are added here.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["batchId"] = p.batch_id;
  j["syncPairId"] = p.sync_pair_id;
  j["creates"] = to_json_value(p.creates);
  j["updates"] = to_json_value(p.updates);
  j["deletes"] = to_json_value(p.deletes);
  j["conflicts"] = to_json_value(p.conflicts);
  j["newConflicts"] = p.new_conflicts;
  j["totalCreates"] = p.total_creates;
  j["totalUpdates"] = p.total_updates;
  j["totalDeletes"] = p.total_deletes;
  j["totalSizeBytes"] = p.total_size_bytes;
  j["deletionGuardTriggered"] = p.deletion_guard_triggered;
  j["ignoredFiles"] = p.ignored_files;
  j["ignoredFolders"] = p.ignored_folders;
  j["remoteFs"] = p.remote_fs;
  j["resolvedRemotePath"] = p.resolved_remote_path;
  j["resolvedLocalPath"] = p.resolved_local_path;
  return j;
}

namespace orchestrator {

Result<RemoteLocation, SyncError> parse_remote_location(std::string_view parsed) {
  const auto colon = parsed.find(':');
  if (colon == std::string_view::npos) {
    return err(SyncError::config(
        fmt::format("Invalid remote path format (expected 'remote:path'): {}", parsed)));
  }
  // The colon stays with the first part: "name:docs/a:b" splits into "name:" and "docs/a:b". A
  // remote root such as "name:" gives an empty path.
  return RemoteLocation{std::string(parsed.substr(0, colon + 1)),
                        std::string(parsed.substr(colon + 1))};
}

std::uint64_t deletion_guard_limit(std::optional<std::int64_t> global, std::int64_t pair_limit) {
  // The casts make a negative number very large, so the minimum picks the other value: a pair
  // limit of -1 with no global setting gives 50.
  const auto global_limit = static_cast<std::uint64_t>(global.value_or(kDefaultDeletionGuard));
  return std::min(global_limit, static_cast<std::uint64_t>(pair_limit));
}

bool deletion_guard_trips(std::uint64_t deletes, std::uint64_t limit,
                          std::optional<std::uint64_t> confirmed_deletions) {
  // The limit itself is still allowed. With a limit of 50, 50 deletions pass and 51 trip; after
  // the user confirmed 60, 60 pass and 61 trip again.
  if (deletes <= limit) return false;
  return !confirmed_deletions || deletes > *confirmed_deletions;
}

std::uint64_t deletion_guard_limit(const db::DbPool& db, const db::SyncPair& pair) {
  auto global = db.get_setting_i64(kGlobalMaxDeletionGuardKey);
  // A failed read of the global setting is treated like a missing one, so the default limit still
  // protects the pair.
  return deletion_guard_limit(global ? *global : std::nullopt, pair.max_deletion_guard);
}

SingleFileResolution single_file_resolution(std::string_view remote_path,
                                            std::string_view local_path, bool item_is_file) {
  if (!item_is_file) return {std::string(remote_path), std::string(local_path), std::nullopt};
  SingleFileResolution out;
  const auto slash = remote_path.rfind('/');
  // A file at the root of the remote has no slash, and its remote folder stays empty.
  if (slash == std::string_view::npos) {
    out.file_name = std::string(remote_path);
  } else {
    out.remote_folder = std::string(remote_path.substr(0, slash));
    out.file_name = std::string(remote_path.substr(slash + 1));
  }
  std::string_view local = local_path;
  while (local.size() > 1 && local.back() == '/') local.remove_suffix(1);
  const std::filesystem::path lp{std::string(local)};
  // The local path may name the file or the folder that holds it. For remote "docs/a.txt", local
  // "/data/a.txt" becomes "/data", while "/data/docs" is kept as the folder. Trailing slashes are
  // dropped first, because otherwise the last component would be empty and never match.
  if (lp.filename() == *out.file_name && lp.has_parent_path()) {
    out.local_folder = lp.parent_path().string();
  } else {
    out.local_folder = std::string(local_path);
  }
  return out;
}

Result<std::string, SyncError> check_scope(std::string_view scope) {
  const std::string_view trimmed = trim_slashes(scope);
  const auto invalid = [&] {
    return err(SyncError::config(
        fmt::format("Invalid path inside the sync pair: {}", printable_path(scope))));
  };
  if (trimmed.find('\0') != std::string_view::npos) return invalid();
  std::size_t start = 0;
  // Checks one component per turn, so "a//b" and "a/../b" are refused but "a..b" passes. An empty
  // scope, or one made only of slashes, skips the loop and is returned as an empty text rather
  // than an error.
  while (start <= trimmed.size() && !trimmed.empty()) {
    const auto slash = trimmed.find('/', start);
    const std::string_view part = trimmed.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(trimmed);
}

std::vector<std::string> nested_pair_exclusions(const db::SyncPair& pair,
                                                std::string_view remote_fs,
                                                std::string_view remote_folder,
                                                std::string_view local_folder,
                                                const std::vector<db::SyncPair>& account_pairs) {
  std::vector<std::string> out;
  const std::string_view outer_remote = trim_slashes(remote_folder);
  const std::string outer_local = local_key(local_folder);
  for (const auto& other : account_pairs) {
    if (other.id == pair.id || other.account_id != pair.account_id) continue;
    auto parsed = parse_remote_location(other.remote_path);
    // A pair whose remote path cannot be split is passed over, so one malformed entry does not
    // stop the preview of this pair.
    if (!parsed || parsed->fs != remote_fs) continue;
    auto inside = strictly_inside(outer_remote, trim_slashes(parsed->path));
    if (!inside) continue;
    out.push_back(std::move(*inside));
    // Remote and local folders may differ in name, so both can be needed. With this pair on "docs"
    // and "/data", a pair on "docs/work" and "/data/w" adds "work" and "w".
    const std::string inner_local = local_key(other.local_path);
    // The root already ends in a slash; adding another would give "//", which no normalised path
    // starts with.
    const std::string prefix = outer_local == "/" ? outer_local : outer_local + "/";
    if (inner_local.size() > prefix.size() && inner_local.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(inner_local.substr(prefix.size()));
    }
  }
  // unique removes only neighbouring duplicates, so the list is sorted first. Duplicates are
  // common: a nested pair with the same relative path on both sides adds it twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orchestrator

runtime::Task<Result<SyncPreview, SyncError>> Orchestrator::preview_sync(
    std::string pair_id, std::optional<std::string> path, bool confirm_empty_root,
    std::optional<std::uint64_t> confirmed_deletions) const {
  if (co_await is_paused()) co_return err(SyncError::paused());
  QV_INFO(kTarget, "Previewing sync for pair: {}, path: {}", pair_id, debug_optional(path));

  // The task goes on using this pool and other members after each suspension, so the orchestrator
  // must stay alive until it finishes.
  const db::DbPool& db = *db_;
  auto loaded = co_await blocking([&] { return db.get_sync_pair(pair_id); });
  // Three failures are told apart here, namely a throw, a database error and an absent row, but
  // the caller receives a not-found error for each, differing only in the text.
  if (!loaded) co_return err(SyncError::not_found(loaded.error()));
  if (!*loaded) co_return err(SyncError::not_found(loaded->error().to_string()));
  if (!loaded->value()) co_return err(SyncError::not_found(fmt::format("Sync pair {}", pair_id)));
  const db::SyncPair pair = *loaded->value();

  std::optional<std::string> caller_scope;
  if (path) {
    auto checked = orchestrator::check_scope(*path);
    if (!checked) co_return err(std::move(checked).error());
    caller_scope = std::move(*checked);
  }

  struct Settings {
    bool ignore_enabled = true;
    std::string ignore_patterns;
    TransferTuning tuning;
    std::unordered_map<std::string, std::string> resolutions;
    std::vector<db::SyncPair> account_pairs;
  };
  // The settings are gathered in one blocking hop. A single value that cannot be read falls back
  // to its default, and unreadable resolutions or account pairs stay empty; only an exception ends
  // the preview.
  auto settings = co_await blocking([&] {
    Settings s;
    if (auto v = db.get_setting(kIgnoreEnabledKey); v && v->has_value()) {
      // Spaces and case are ignored, so " TRUE " keeps the ignore rules on. Another stored text
      // turns them off, while a missing value leaves them on.
      s.ignore_enabled = iequals(trim_space(**v), "true");
    }
    auto patterns = db.get_setting(kIgnorePatternsKey);
    // A blank setting counts as unset and brings in the default patterns. Otherwise the text is
    // passed on untrimmed, since trimming serves only this test.
    if (patterns && patterns->has_value() && !trim_space(**patterns).empty()) {
      s.ignore_patterns = **patterns;
    } else {
      s.ignore_patterns = default_ignore_patterns();
    }
    s.tuning = orchestrator::resolve_transfer_tuning(db, pair, options_.on_battery);
    if (auto r = db.get_conflict_resolutions(pair.id)) s.resolutions = std::move(*r);
    if (auto pairs = db.list_sync_pairs(pair.account_id)) s.account_pairs = std::move(*pairs);
    return s;
  });
  if (!settings) co_return err(SyncError::not_found(settings.error()));

  auto parsed = orchestrator::parse_remote_location(pair.remote_path);
  if (!parsed) co_return err(std::move(parsed).error());

  const SingleFileResolution resolved = co_await resolve_single_file_pair(
      *rc_, parsed->fs, parsed->path, pair.local_path, settings->tuning);
  // For a single-file pair the file name replaces the caller's path; without it the scan would
  // cover the whole folder around the file.
  const std::optional<std::string> scope = resolved.file_name ? resolved.file_name : caller_scope;

  DiffRequest request;
  request.remote_fs = parsed->fs;
  request.remote_folder = resolved.remote_folder;
  request.local_folder = resolved.local_folder;
  request.pair = pair;
  request.ignore_enabled = settings->ignore_enabled;
  request.ignore_patterns = settings->ignore_patterns;
  request.safe_mode = pair.change_detection == "safe";
  request.scope = scope;
  request.resolutions = settings->resolutions;
  request.tuning = settings->tuning;
  request.excluded = orchestrator::nested_pair_exclusions(
      pair, parsed->fs, resolved.remote_folder, resolved.local_folder, settings->account_pairs);
  auto own_folders =
      orchestrator::program_folder_exclusions(resolved.local_folder, program_folders());
  // A failure here stops the preview, so the diff never runs without these exclusions.
  if (!own_folders) co_return err(std::move(own_folders).error());
  request.excluded.insert(request.excluded.end(), own_folders->begin(), own_folders->end());
  request.pool = options_.hash_pool;

  const RootDeviceProbe probe = options_.root_device ? options_.root_device : stat_root_device;
  // A user who confirmed the root skips the check and also leaves refuse_empty_remote at its
  // default. Otherwise the diff could still refuse the very folder that was just confirmed.
  if (!confirm_empty_root) {
    RootCheckRequest roots;
    roots.pair_id = pair.id;
    roots.remote_fs = parsed->fs;
    roots.remote_folder = resolved.remote_folder;
    roots.local_folder = resolved.local_folder;
    roots.scoped = scope.has_value();
    roots.config = settings->tuning.config();
    roots.mode = mode_rules(pair).mode;
    roots.remote_in_diff = true;
    request.refuse_empty_remote = true;
    auto refused =
        co_await blocking([&] { return orchestrator::check_roots(db, *rc_, roots, probe); });
    // The outer result fails when the check threw; the inner value is present when the check ran
    // and refused the root. Both stop the preview before the diff.
    if (!refused) {
      co_return err(SyncError::diff(
          DiffError::hash(fmt::format("spawn_blocking join error: {}", refused.error()))
              .to_string()));
    }
    if (*refused) co_return err(SyncError::diff(refused->value().to_string()));
  }

  const auto started = telemetry::perf_start();
  // The request is given away here. Later steps use scope, resolved and pair, which are separate
  // copies.
  auto diffed = co_await differ::compute_diff(*rc_, db, std::move(request));
  telemetry::perf_event("preview_sync.compute_diff", started);
  if (!diffed) co_return err(SyncError::diff(diffed.error().to_string()));
  DiffResult diff = std::move(diffed).value();
  // The user said this folder is the one to sync: it is the reference now.
  if (confirm_empty_root) {
    // Runs only after the diff succeeded, so a failed scan does not make this folder the
    // reference. The outcome is not looked at, so an exception here does not cost the user the
    // preview.
    co_await blocking([&] {
      orchestrator::record_root_device(db, pair.id, resolved.local_folder, probe);
      return true;
    });
  }

  // One timestamp is taken for the whole preview, so conflicts found together carry the same
  // detection time.
  const std::string detected_at = rfc3339::now_text();
  std::vector<db::Conflict> rows;
  rows.reserve(diff.conflict_details.size());
  for (const auto& d : diff.conflict_details) {
    db::Conflict c;
    c.id = uuid::new_v4();
    c.sync_pair_id = pair.id;
    c.relative_path = d.relative_path;
    c.local_size = d.local_size;
    c.local_mod_time = d.local_mod_time;
    c.local_hash = d.local_hash;
    c.remote_size = d.remote_size;
    c.remote_mod_time = d.remote_mod_time;
    c.remote_hash = d.remote_hash;
    c.detected_at = detected_at;
    rows.push_back(std::move(c));
  }

  // The plan must be built while diff still owns its lists; they are moved into the preview at the
  // end.
  const std::vector<PlannedOperation> planned =
      plan_operations(diff.creates, diff.updates, diff.deletes);

  struct Stored {
    std::vector<std::string> new_conflicts;
    std::uint64_t limit = 0;
    bool tripped = false;
    // The journal's result is kept whole, so that a failed write can leave the blocking call and
    // become a journal error below.
    db::DbResult<std::string> batch_id = std::string();
  };
  // The lambda borrows diff, rows and planned from the coroutine, which waits for it and so keeps
  // them alive. Conflicts come first and do not depend on the guard: they are stored even when the
  // batch is held back.
  auto stored = co_await blocking([&] {
    Stored s;
    // A failure is logged only, and the preview then reports no new conflicts, although its
    // conflict list is still complete.
    if (auto r = db.reconcile_conflicts(pair.id, scope, rows)) {
      s.new_conflicts = std::move(*r);
    } else {
      QV_WARN(kTarget, "Failed to persist conflicts for pair {}: {}", pair.id,
              r.error().to_string());
    }
    s.limit = orchestrator::deletion_guard_limit(db, pair);
    s.tripped =
        orchestrator::deletion_guard_trips(diff.deletes.size(), s.limit, confirmed_deletions);
    // A tripped guard still yields a fresh id, because the preview needs one, but nothing is
    // written to the journal under it. Only the other branch records operations and hands over
    // diff.temps.
    s.batch_id =
        s.tripped ? db::DbResult<std::string>(uuid::new_v4())
                  : journal_.record_planned_batch(
                        pair.id, planned,
                        ResolvedLocation{parsed->fs, resolved.remote_folder, resolved.local_folder},
                        std::move(diff.temps));
    // This also happens when the guard tripped, since recording paths that already agree deletes
    // nothing.
    refresh_agreed_rows(db, *active_, pair.id,
                        ResolvedLocation{parsed->fs, resolved.remote_folder, resolved.local_folder},
                        diff.refreshed);
    if (!diff.skipped.empty()) {
      for (const auto& skipped : diff.skipped) {
        QV_WARN(kTarget, "Skipped {} path {} of pair {}: {}", skipped.side, skipped.path, pair.id,
                skipped.reason);
      }
      // The log gets one line for each skipped path, but the activity list gets a single entry
      // with a shortened list, so a large folder of bad names does not flood it.
      orchestrator::record_activity(db, orchestrator::kLevelWarning, orchestrator::kCategorySync,
                                    pair.account_id, pair.id, "Some paths were not synced",
                                    skipped_detail(diff.skipped), std::nullopt);
    }
    return s;
  });
  // The outer error is an exception from the blocking step, the inner one a failed journal write.
  // In both cases no preview is returned, so the caller never holds the id of a batch that was not
  // stored.
  if (!stored) co_return err(SyncError::journal(stored.error()));
  if (!stored->batch_id) co_return err(SyncError::journal(stored->batch_id.error().to_string()));

  SyncPreview preview;
  preview.batch_id = std::move(*stored->batch_id);
  preview.sync_pair_id = pair.id;
  // The counts are read before the lists are moved out below; afterwards the sizes in diff could
  // no longer be relied on.
  preview.total_creates = diff.creates.size();
  preview.total_updates = diff.updates.size();
  preview.total_deletes = diff.deletes.size();
  preview.creates = std::move(diff.creates);
  preview.updates = std::move(diff.updates);
  preview.deletes = std::move(diff.deletes);
  preview.conflicts = std::move(diff.conflicts);
  preview.new_conflicts = std::move(stored->new_conflicts);
  preview.total_size_bytes = diff.total_size_bytes;
  preview.deletion_guard_triggered = stored->tripped;
  preview.ignored_files = diff.ignored_files;
  preview.ignored_folders = diff.ignored_folders;
  preview.remote_fs = parsed->fs;
  // These are the folders after single-file resolution, the same ones the batch was recorded with,
  // and not the paths as the pair stores them.
  preview.resolved_remote_path = resolved.remote_folder;
  preview.resolved_local_path = resolved.local_folder;
  preview.skipped = std::move(diff.skipped);
  co_return preview;
}

}  // namespace quorvane::sync_engine
