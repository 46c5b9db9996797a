/*
 * Lists the open conflicts and stores the user's decision for one of them. Both commands do their
 * store work through runtime::run_blocking. The listing fills gaps in its copies before handing
 * them out, while resolving first remembers the open conflict, then stores the decision, then
 * writes the activity entry and announces it, an order the entry depends on.
 */
#include "commands/sync_conflicts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "app/app_handle.h"
#include "commands/sync_activity.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands::sync {
namespace {

using Json = nlohmann::ordered_json;

// Afterwards all six optional fields hold a value, so the receiver need not handle absent ones.
// Known values stay, and the stored rows are not touched.
void fill_unknown(db::Conflict& c) {
  for (auto* size : {&c.local_size, &c.remote_size}) {
    if (!*size) *size = 0;
  }
  for (auto* text : {&c.local_mod_time, &c.local_hash, &c.remote_mod_time, &c.remote_hash}) {
    if (!*text) *text = std::string();
  }
}

// An unknown resolution comes back as given, as a view of the argument, so the result must not
// outlive it.
std::string_view kept_copy(std::string_view resolution) {
  if (resolution == "keep_local") return "keeping the local copy";
  if (resolution == "keep_remote") return "keeping the remote copy";
  return resolution;
}

// The decision is only stored here; the pair's next preview applies it, which
// the entry says so the user does not look for the change too early.
void record_resolution(const db::DbPool& db, const db::Conflict& c, std::string_view resolution) {
  // Stays absent when the pair cannot be loaded; the entry is written all the same, without an
  // account.
  std::optional<std::string> account_id;
  if (auto pair = db.get_sync_pair(c.sync_pair_id); pair && pair->has_value()) {
    account_id = (*pair)->account_id;
  }
  insert_activity(db, kLevelInfo, kCategorySync, account_id, c.sync_pair_id, "Conflict resolved",
                  fmt::format("{}: {}; it applies at the pair's next sync", c.relative_path,
                              kept_copy(resolution)));
}

}  // namespace

runtime::Task<Result<std::vector<db::Conflict>>> sync_list_conflicts(
    std::shared_ptr<db::DbPool> db) {
  auto listed = co_await runtime::run_blocking([&] { return db->list_unresolved_conflicts(); });
  if (!listed) co_return err(listed.error().to_string());
  std::vector<db::Conflict> conflicts = std::move(listed).value();
  for (auto& c : conflicts) fill_unknown(c);
  co_return conflicts;
}

runtime::Task<Status> sync_resolve_conflict(std::shared_ptr<app::AppHandle> app,
                                            std::shared_ptr<db::DbPool> db, std::string conflict_id,
                                            std::string resolution) {
  constexpr std::string_view kAction = "sync_resolve_conflict";
  const Json context{{"conflictId", conflict_id}, {"resolution", resolution}};
  telemetry::action_start(kAction, context);
  // The open conflict, for the activity entry; a decision changed again
  // (no longer open) writes none.
  std::optional<db::Conflict> open;
  auto stored = co_await runtime::run_blocking([&] {
    // Must come before the resolve, which takes the conflict off the open list. If the listing
    // fails, the decision is still stored, just without an entry.
    if (auto listed = db->list_unresolved_conflicts()) {
      for (auto& c : *listed) {
        if (c.id == conflict_id) open = std::move(c);
      }
    }
    return db->resolve_conflict(conflict_id, resolution);
  });
  // Returns before the entry and the announcement, so a decision that was not stored is not shown
  // as made.
  if (!stored) {
    std::string text = stored.error().to_string();
    telemetry::action_error(kAction, text, Json{{"conflictId", conflict_id}});
    co_return err(std::move(text));
  }
  telemetry::action_success(kAction, context);
  if (open) {
    co_await runtime::run_blocking([&] { record_resolution(*db, *open, resolution); });
  }
  // Sent after the entry is written, so a listener that reloads finds it, and sent even when no
  // entry was needed.
  emit_activity_changed(*app, "conflict_resolved");
  co_return ok();
}

}  // namespace quorvane::commands::sync
