/*
 * Runs a scan of one pair and spreads its outcome to telemetry, the activity log, the page's
 * events and, for new conflicts, a notification. sync_start settles who asked, checks the path,
 * makes sure the worker runs, announces the scan and awaits preview_sync. After the preview,
 * success and failure alike write their activity entry before the change event goes out. The label
 * from trigger_label steers the run: having one means automatic, having none means a person asked.
 */
#include "commands/sync_scan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/notifications.h"
#include "commands/sync_activity.h"
#include "commands/sync_friendly_error.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sync_engine/orchestrator.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands::sync {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the key in the JSON with an explicit null rather than leaving it out.
Json or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

}  // namespace

// A source outside these three gives no label and is then handled like one a person asked for.
std::optional<std::string_view> trigger_label(std::string_view trigger_source) {
  if (trigger_source == "startup_auto") return "startup";
  if (trigger_source == "watcher_auto") return "file-change";
  if (trigger_source == "periodic_auto") return "periodic";
  return std::nullopt;
}

// A conflict outranks plain changes, so a periodic scan with both is titled "Auto-sync (periodic)
// · conflict needs resolution".
std::string scan_title(const std::optional<std::string_view>& label, bool has_conflicts,
                       bool has_changes) {
  const std::string_view what = has_conflicts ? "conflict needs resolution"
                                : has_changes ? "changes detected"
                                              : "no changes";
  if (label) return fmt::format("Auto-sync ({}) \u00b7 {}", *label, what);
  return fmt::format("Sync scan \u00b7 {}", what);
}

// Creates, updates and deletes of 3, 1 and 0 read "+3 ~1 -0". Conflict lines follow only when
// there are conflicts.
std::string scan_detail(const sync_engine::SyncPreview& p) {
  std::string detail = fmt::format(
      "Detected changes: +{} ~{} -{}\nIgnored during scan: {} files, {} folders", p.total_creates,
      p.total_updates, p.total_deletes, p.ignored_files, p.ignored_folders);
  if (!p.conflicts.empty()) detail += "\n" + conflict_lines(p);
  return detail;
}

std::optional<std::string> scan_path_error(std::string_view path) {
  const auto refuse = [&] {
    return fmt::format("Scan path must stay inside the sync pair: {}", path);
  };
  if (!path.empty() && path.front() == '/') return refuse();
  std::size_t start = 0;
  // The <= also admits the empty part after a trailing slash, and the loop ends because the last
  // part sets start to size + 1. In "a/.." the parts are 0 to 1 and 2 to 4, and the second is
  // refused; "a..b" is a single part and passes.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return refuse();
    start = end + 1;
  }
  return std::nullopt;
}

runtime::Task<Result<sync_engine::SyncPreview>> sync_start(
    std::shared_ptr<app::AppHandle> app, std::shared_ptr<db::DbPool> db,
    std::shared_ptr<SharedOrchestrator> orchestrator, std::shared_ptr<SharedSidecar> sidecar,
    std::string pair_id, std::optional<std::string> path, std::optional<std::string> trigger_source,
    bool confirm_empty_root, std::optional<std::uint64_t> confirmed_deletions) {
  const std::string trigger = trigger_source.value_or(std::string(kManualTrigger));
  const auto label = trigger_label(trigger);
  // Only a person looking at the refusal can say the emptiness is real.
  if (label) {
    confirm_empty_root = false;
    confirmed_deletions.reset();
  }

  Json start_context = Json::object();
  start_context["pairId"] = pair_id;
  start_context["path"] = or_null(path);
  start_context["triggerSource"] = trigger;
  Json error_context = Json::object();
  error_context["pairId"] = pair_id;
  error_context["triggerSource"] = trigger;

  // A path outside the pair would move the scan root, and with it every
  // planned path, out of the pair's folder.
  if (path) {
    if (auto refused = scan_path_error(*path)) {
      // The regular start record comes only after the worker check, so this early refusal writes
      // its own to keep start and error paired.
      telemetry::action_start(kScanAction, start_context);
      telemetry::action_error(kScanAction, *refused, error_context);
      co_return err(std::move(*refused));
    }
  }

  // Comes before the scan is announced: a failure here returns without a scanning event or an
  // activity entry.
  if (auto running = co_await ensure_sidecar_running(*sidecar); !running) {
    co_return err(running.error().to_string());
  }

  telemetry::action_start(kScanAction, start_context);
  {
    Json scanning = Json::object();
    scanning["syncPairId"] = pair_id;
    scanning["path"] = or_null(path);
    (void)app->emit_ordered(kSyncScanningEvent, scanning);
  }

  auto orch = co_await orchestrator->read();
  auto preview =
      co_await orch->preview_sync(pair_id, path, confirm_empty_root, confirmed_deletions);

  if (!preview) {
    const std::string raw = preview.error().to_string();
    // Awaiting the job keeps the captured references alive and puts the write ahead of the change
    // event, so a page that reloads on the event does not read too early.
    co_await runtime::run_blocking([&] {
      const auto account_id = pair_naming(*db, pair_id).account_id;
      // An automatic failure is logged as a warning, a manual one as an error. Both entries keep
      // the raw text, even where the caller gets the friendly one.
      if (label) {
        insert_activity(*db, kLevelWarning, kCategorySync, account_id, pair_id,
                        fmt::format("Auto-sync ({}) failed", *label), raw);
      } else {
        // A sync the user asked for and that did not happen must say so where
        // they look afterwards, not only in the log.
        insert_activity(*db, kLevelError, kCategorySync, account_id, pair_id,
                        std::string(kManualScanFailedTitle), raw);
      }
    });
    emit_activity_changed(*app, label ? kSourceSyncStartAutoError : kSourceSyncStartError);
    telemetry::action_error(kScanAction, raw, error_context);
    // The refusal names the folder and what to confirm; a generic cloud
    // message would hide both (and the page looks for its text).
    if (raw.find(sync_engine::kEmptyRootRefusal) != std::string::npos) co_return err(raw);
    co_return err(friendly_cloud_error(raw));
  }

  const auto& p = *preview;
  const bool has_conflicts = !p.conflicts.empty();
  // Ignored files and folders do not count as changes.
  const bool has_changes = p.total_creates != 0 || p.total_updates != 0 || p.total_deletes != 0;
  co_await runtime::run_blocking([&] {
    const auto naming = pair_naming(*db, pair_id);
    insert_activity(*db, has_conflicts ? kLevelWarning : kLevelInfo, kCategorySync,
                    naming.account_id, pair_id, scan_title(label, has_conflicts, has_changes),
                    scan_detail(p));
    // The gate is the list of new conflicts, but the number given to the text is the size of the
    // full list: one new conflict among four passes 4.
    if (!p.new_conflicts.empty()) {
      notifications::notify_if_enabled(
          app, *db, kNotifyOnConflictKey, kNotifyOnConflictDefault,
          std::string(kConflictNotificationTitle),
          conflict_notification_body(pair_naming(*db, pair_id).folder_name, p.conflicts.size()));
    }
  });
  emit_activity_changed(*app, kSourceSyncStart);

  Json success = Json::object();
  success["pairId"] = pair_id;
  success["triggerSource"] = trigger;
  success["creates"] = p.total_creates;
  success["updates"] = p.total_updates;
  success["deletes"] = p.total_deletes;
  success["conflicts"] = p.conflicts.size();
  success["ignoredFiles"] = p.ignored_files;
  success["ignoredFolders"] = p.ignored_folders;
  telemetry::action_success(kScanAction, success);
  // p refers into preview, so the move has to come after the last use of p.
  co_return std::move(*preview);
}

}  // namespace quorvane::commands::sync
