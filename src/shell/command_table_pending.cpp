#include "shell/command_table_pending.h"

#include "cli/shell_alias.h"
#include "commands/sync_execute.h"
#include "commands/sync_scan.h"
#include "shell/command_table.h"

namespace quorvane::shell::pending {
namespace {
Err<std::string> not_available(std::string_view command) {
  return err(not_available_text(command));
}
}  // namespace

runtime::Task<Result<sync_engine::SyncPreview>> sync_start(App app, Db db,
                                                           Orchestrator orchestrator,
                                                           Sidecar sidecar, std::string pair_id,
                                                           OptText path, OptText trigger_source) {
  co_return co_await commands::sync::sync_start(
      std::move(app), std::move(db), std::move(orchestrator), std::move(sidecar),
      std::move(pair_id), std::move(path), std::move(trigger_source));
}
runtime::Task<Status> sync_execute(App app, Orchestrator orchestrator, Watcher watcher, Db db,
                                   Sidecar sidecar, std::string batch_id) {
  co_return co_await commands::sync::sync_execute(std::move(app), std::move(orchestrator),
                                                  std::move(watcher), std::move(db),
                                                  std::move(sidecar), std::move(batch_id));
}
runtime::Task<Result<std::vector<db::Conflict>>> sync_list_conflicts(Db) {
  co_return not_available("sync_list_conflicts");
}
runtime::Task<Status> sync_resolve_conflict(App, Db, std::string, std::string) {
  co_return not_available("sync_resolve_conflict");
}
runtime::Task<Result<std::optional<RemoteItemId>>> sync_resolve_remote_item_id(Rc, std::string,
                                                                               std::string) {
  co_return not_available("sync_resolve_remote_item_id");
}
runtime::Task<Result<std::vector<sidecar::ListItem>>> sync_folder_tree(Rc, std::string,
                                                                       std::string) {
  co_return not_available("sync_folder_tree");
}
Result<std::vector<db::SyncPair>> sync_pair_list(Db, OptText) {
  return not_available("sync_pair_list");
}
Result<db::SyncPair> sync_pair_create(App, Db, Watcher, db::SyncPair) {
  return not_available("sync_pair_create");
}
Status sync_pair_update(App, Db, Watcher, std::string, db::SyncPairUpdate) {
  return not_available("sync_pair_update");
}
Status sync_pair_delete(App, Db, Watcher, std::string) { return not_available("sync_pair_delete"); }

Result<std::string> cli_install() { return cli::install_shell_alias(); }
Result<std::string> cli_get_exe_path() { return cli::current_exe_path(); }

}  // namespace quorvane::shell::pending
