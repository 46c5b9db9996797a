/*
 * Forwards the sync, sync-pair and terminal-client commands to the modules that carry them out,
 * keeping no state of its own. The task-returning bodies move their shared handles and strings
 * into the inner coroutine, so ownership travels with the work across suspensions. The plain ones
 * finish before returning and lend out references and pointers instead. On the way, optional
 * confirmations are reduced to what the sync code accepts, and errors go back to the caller
 * unchanged.
 */
#include "shell/command_table_pending.h"

#include "cli/shell_alias.h"
#include "commands/sync_conflicts.h"
#include "commands/sync_execute.h"
#include "commands/sync_pairs.h"
#include "commands/sync_remote_browse.h"
#include "commands/sync_scan.h"
#include "shell/command_table.h"

namespace quorvane::shell::pending {
namespace {
Err<std::string> not_available(std::string_view command) {
  return err(not_available_text(command));
}
// A negative count confirms nothing.
std::optional<std::uint64_t> confirmed_count(std::optional<std::int64_t> count) {
  // The sign has to be tested before the cast: -1 would otherwise become 18446744073709551615 and
  // read as consent to a huge number of deletions. Here -1 gives no value, 0 stays an explicit 0
  // and 5 becomes 5.
  if (!count || *count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}
}  // namespace

runtime::Task<Result<sync_engine::SyncPreview>> sync_start(
    App app, Db db, Orchestrator orchestrator, Sidecar sidecar, std::string pair_id, OptText path,
    OptText trigger_source, std::optional<bool> confirm_empty_root,
    std::optional<std::int64_t> confirm_deletions) {
  // An absent confirm_empty_root counts as false, so a caller has to confirm an empty root
  // explicitly.
  co_return co_await commands::sync::sync_start(
      std::move(app), std::move(db), std::move(orchestrator), std::move(sidecar),
      std::move(pair_id), std::move(path), std::move(trigger_source),
      confirm_empty_root.value_or(false), confirmed_count(confirm_deletions));
}
runtime::Task<Status> sync_execute(App app, Orchestrator orchestrator, Watcher watcher, Db db,
                                   Sidecar sidecar, std::string batch_id,
                                   std::optional<std::int64_t> confirm_deletions) {
  co_return co_await commands::sync::sync_execute(
      std::move(app), std::move(orchestrator), std::move(watcher), std::move(db),
      std::move(sidecar), std::move(batch_id), confirmed_count(confirm_deletions));
}
runtime::Task<Result<std::vector<db::Conflict>>> sync_list_conflicts(Db db) {
  co_return co_await commands::sync::sync_list_conflicts(std::move(db));
}
runtime::Task<Status> sync_resolve_conflict(App app, Db db, std::string conflict_id,
                                            std::string resolution) {
  co_return co_await commands::sync::sync_resolve_conflict(
      std::move(app), std::move(db), std::move(conflict_id), std::move(resolution));
}
runtime::Task<Result<std::optional<RemoteItemId>>> sync_resolve_remote_item_id(Rc rc,
                                                                               std::string remote,
                                                                               std::string path) {
  // The result has two layers: an error, or a success that may hold no item. Both are unpacked so
  // that only the id and the folder flag are copied into the bridge's own RemoteItemId.
  auto item = co_await commands::sync::sync_resolve_remote_item_id(std::move(rc), std::move(remote),
                                                                   std::move(path));
  if (!item) co_return err(std::move(item).error());
  // Finding nothing is a success with an empty optional, which remote_item_id_json writes as null;
  // returning an error here would turn a missing path into a failed command.
  if (!item->has_value()) co_return std::optional<RemoteItemId>();
  co_return std::optional<RemoteItemId>(RemoteItemId{(*item)->id, (*item)->is_dir});
}
runtime::Task<Result<std::vector<sidecar::ListItem>>> sync_folder_tree(Rc rc, std::string remote,
                                                                       std::string path) {
  co_return co_await commands::sync::sync_folder_tree(std::move(rc), std::move(remote),
                                                      std::move(path));
}
Result<std::vector<db::SyncPair>> sync_pair_list(Db db, OptText account_id) {
  return commands::sync::sync_pair_list(*db, account_id);
}
Result<db::SyncPair> sync_pair_create(App app, Db db, Watcher watcher, db::SyncPair pair) {
  // app and db are dereferenced, so both must be non-null. The watcher is passed as a borrowed
  // pointer, kept alive for this call by the shared_ptr parameter.
  return commands::sync::sync_pair_create(*app, *db, watcher.get(), std::move(pair));
}
Status sync_pair_update(App app, Db db, Watcher watcher, std::string id,
                        db::SyncPairUpdate updates) {
  return commands::sync::sync_pair_update(*app, *db, watcher.get(), id, updates);
}
Status sync_pair_delete(App app, Db db, Watcher watcher, std::string id) {
  return commands::sync::sync_pair_delete(*app, *db, watcher.get(), id);
}

Result<std::string> cli_install() { return cli::install_shell_alias(); }
Result<std::string> cli_get_exe_path() { return cli::current_exe_path(); }

}  // namespace quorvane::shell::pending
