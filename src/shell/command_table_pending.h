#pragma once
// The command bodies whose subsystems are not built yet: the sync and
// sync-pair commands and the terminal client's two commands. Each has the signature its subsystem
// will give it and answers not_available_text() until then; the command table already calls them
// with the right services and arguments and writes their replies, so
// plugging a subsystem in means replacing the body here (or the one call of
// it in the table), never registering anything.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "runtime/task.h"
#include "shell/command_table_records.h"
#include "shell/setup_services.h"
#include "sidecar/rc_records.h"
#include "sync_engine/preview.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::shell::pending {

using App = std::shared_ptr<app::AppHandle>;
using Db = std::shared_ptr<db::DbPool>;
using Orchestrator = std::shared_ptr<SharedOrchestrator>;
using Sidecar = std::shared_ptr<SharedSidecar>;
using Watcher = std::shared_ptr<FileWatcher>;
using Rc = std::shared_ptr<sidecar::RcClient>;
using OptText = std::optional<std::string>;

// ---- sync commands ----
runtime::Task<Result<sync_engine::SyncPreview>> sync_start(
    App app, Db db, Orchestrator orchestrator, Sidecar sidecar, std::string pair_id, OptText path,
    OptText trigger_source, std::optional<bool> confirm_empty_root,
    std::optional<std::int64_t> confirm_deletions);
runtime::Task<Status> sync_execute(App app, Orchestrator orchestrator, Watcher watcher, Db db,
                                   Sidecar sidecar, std::string batch_id,
                                   std::optional<std::int64_t> confirm_deletions);
runtime::Task<Result<std::vector<db::Conflict>>> sync_list_conflicts(Db db);
runtime::Task<Status> sync_resolve_conflict(App app, Db db, std::string conflict_id,
                                            std::string resolution);
runtime::Task<Result<std::optional<RemoteItemId>>> sync_resolve_remote_item_id(Rc rc,
                                                                               std::string remote,
                                                                               std::string path);
runtime::Task<Result<std::vector<sidecar::ListItem>>> sync_folder_tree(Rc rc, std::string remote,
                                                                       std::string path);
Result<std::vector<db::SyncPair>> sync_pair_list(Db db, OptText account_id);
Result<db::SyncPair> sync_pair_create(App app, Db db, Watcher watcher, db::SyncPair pair);
Status sync_pair_update(App app, Db db, Watcher watcher, std::string id,
                        db::SyncPairUpdate updates);
Status sync_pair_delete(App app, Db db, Watcher watcher, std::string id);

// ---- terminal client ----
Result<std::string> cli_install();
Result<std::string> cli_get_exe_path();

}  // namespace quorvane::shell::pending
