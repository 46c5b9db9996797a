/*
 * Switches the global pause on and off, reports the active pairs and brings a stored pause back at
 * start-up. Both switch commands go through one helper, which changes the live flag first and the
 * stored setting second, so the running engine obeys even when the store does not. Access to the
 * orchestrator goes through its read lock, which is enough because the pause flag has a lock of
 * its own.
 */
#include "sync_engine/pause_commands.h"

#include <nlohmann/json.hpp>

#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "telemetry/telemetry.h"

namespace quorvane::sync_engine::commands {
namespace {

// action is a view that is used again after several suspensions, so it must point at text that
// outlives the task; both callers pass literals.
runtime::Task<void> set_and_store(std::shared_ptr<db::DbPool> db,
                                  std::shared_ptr<SharedOrchestrator> orchestrator,
                                  std::string_view action, bool paused) {
  const nlohmann::ordered_json context = nlohmann::ordered_json::object();
  telemetry::action_start(action, context);
  auto shared = co_await orchestrator->read();
  co_await shared->set_paused(paused);
  try {
    // A failed write reaches this line either as a returned error, which the cast drops, or as an
    // exception, which the catch drops. In both cases the action is still reported as a success.
    co_await runtime::run_blocking(
        [&] { (void)db->set_setting(kSyncGlobalPausedKey, paused ? "true" : "false"); });
  } catch (const std::exception&) {
    // The flag is what counts for this run; the stored value only for the next.
  }
  telemetry::action_success(action, context);
}

}  // namespace

runtime::Task<void> sync_pause_all(std::shared_ptr<db::DbPool> db,
                                   std::shared_ptr<SharedOrchestrator> orchestrator) {
  co_await set_and_store(std::move(db), std::move(orchestrator), "sync_pause_all", true);
}

runtime::Task<void> sync_resume_all(std::shared_ptr<db::DbPool> db,
                                    std::shared_ptr<SharedOrchestrator> orchestrator) {
  co_await set_and_store(std::move(db), std::move(orchestrator), "sync_resume_all", false);
}

runtime::Task<std::vector<std::string>> sync_get_active_pairs(
    std::shared_ptr<SharedOrchestrator> orchestrator) {
  auto shared = co_await orchestrator->read();
  co_return shared->active_pairs();
}

runtime::Task<void> restore_paused_state(std::shared_ptr<db::DbPool> db,
                                         std::shared_ptr<SharedOrchestrator> orchestrator) {
  // A pause that cannot be read is kept: guessing "not paused" would start
  // syncing the user stopped.
  bool stored_paused = true;
  try {
    // A failed read gives true, a missing setting gives false, and a stored text counts only when
    // it is exactly "true", so "TRUE" leaves syncing on.
    stored_paused = co_await runtime::run_blocking([&] {
      auto v = db->get_setting(kSyncGlobalPausedKey);
      return !v || (v->has_value() && **v == "true");
    });
  } catch (const std::exception&) {
    stored_paused = true;
  }
  // Nothing is cleared here: a new orchestrator starts unpaused, and the pause callback is not
  // called on this path.
  if (!stored_paused) co_return;
  auto shared = co_await orchestrator->read();
  co_await shared->set_paused(true);
}

}  // namespace quorvane::sync_engine::commands
