// The rows of the command table and of its reply records.

#include <fmt/format.h>

#include "shell/command_table.h"

namespace quorvane::shell {
namespace {

// Short names that keep the mode column of the rows narrow. Registrar::add derives from a body's
// return type whether it is spawned: a runtime::Task body needs an S row, while a body that
// returns a plain value needs D or W. Changing a body to or from a coroutine therefore means
// changing its row's letter too.
constexpr CommandMode D = CommandMode::Direct;
constexpr CommandMode W = CommandMode::Wrapped;
constexpr CommandMode S = CommandMode::Spawned;

// These builders pair an argument key with the kind that registration compares. The kind must
// agree with the parameter type of the body: text("id") here goes with a RequiredParam of
// std::string there, which shape_of reports as ArgKind::Text.
ArgRule text(std::string_view key) { return {key, ArgKind::Text}; }
ArgRule opt_text(std::string_view key) { return {key, ArgKind::OptionalText}; }
// Matches a signed 64-bit optional, so negative numbers can reach the body; confirmDeletions, for
// one, is filtered later by confirmed_count.
ArgRule opt_int(std::string_view key) { return {key, ArgKind::OptionalInt}; }
// The second name is the record type expected under the key. shape_of reports just the key and
// ArgKind::Record for such a parameter, so a wrong type name here does not show up in the shapes
// given to the registration check.
ArgRule record(std::string_view key, std::string_view name) { return {key, ArgKind::Record, name}; }
ArgRule opt_text_map(std::string_view key) { return {key, ArgKind::OptionalTextMap}; }
// Keeps absent apart from false up to the body, which decides what absence means.
ArgRule opt_bool(std::string_view key) { return {key, ArgKind::OptionalBool}; }
ArgRule text_list(std::string_view key) { return {key, ArgKind::TextList}; }

// Each row is initialised by position: command name, area, mode, state keys, arguments, reply
// type, a short marker string and, for update_download_and_open, a final true. State keys and
// arguments are compared in order with the registered parameters, so {"db", "app"} and {"app",
// "db"} are different rows. settings_system_info uses the first form and settings_update the
// second.
std::vector<CommandRow> build_rows() {
  // sync_start and sync_start_counts take the same arguments and differ in their reply, so sharing
  // one list keeps the two from drifting apart. The order is that of the trailing parameters of
  // pending::sync_start.
  const std::vector<ArgRule> start_args = {text("pairId"), opt_text("path"),
                                           opt_text("triggerSource"), opt_bool("confirmEmptyRoot"),
                                           opt_int("confirmDeletions")};
  // State keys describe the registered body, not the function it finally calls: sync_folder_tree
  // lists rc and sidecar, although pending::sync_folder_tree takes just the rc client. To add a
  // command, add its row here and an add call with the same name in its area's registration
  // function.
  return {
      // Sync and sync pairs.
      {"sync_start",
       "sync",
       S,
       {"app", "db", "orchestrator", "sidecar"},
       start_args,
       "ScanResult",
       "s k e"},
      {"sync_start_counts",
       "sync",
       S,
       {"app", "db", "orchestrator", "sidecar"},
       start_args,
       "ScanCounts",
       "s k e"},
      {"sync_execute",
       "sync",
       S,
       {"app", "orchestrator", "watcher", "db", "sidecar"},
       {text("batchId"), opt_int("confirmDeletions")},
       "null",
       "s k"},
      {"sync_pause_all", "sync", S, {"db", "orchestrator"}, {}, "null", "s k"},
      {"sync_resume_all", "sync", S, {"db", "orchestrator"}, {}, "null", "s k"},
      {"sync_get_active_pairs", "sync", S, {"orchestrator"}, {}, "string[]", "-"},
      {"sync_set_pending_pairs", "sync", D, {"app"}, {text_list("pairIds")}, "null", "-"},
      {"sync_list_conflicts", "sync", S, {"db"}, {}, "ConflictView[]", "-"},
      {"sync_resolve_conflict",
       "sync",
       S,
       {"app", "db"},
       {text("conflictId"), text("resolution")},
       "null",
       "s k e"},
      {"sync_resolve_remote_item_id",
       "sync",
       S,
       {"rc", "sidecar"},
       {text("remote"), text("path")},
       "RemoteItemId | null",
       "s k e"},
      {"sync_folder_tree",
       "sync",
       S,
       {"rc", "sidecar"},
       {text("remote"), text("path")},
       "ListItem[]",
       "s k e"},
      {"sync_pair_list", "sync", W, {"db"}, {opt_text("accountId")}, "SyncPair[]", "s k e"},
      {"sync_pair_create",
       "sync",
       W,
       {"app", "db", "watcher"},
       {record("pair", "SyncPair")},
       "SyncPair",
       "s k e"},
      {"sync_pair_update",
       "sync",
       W,
       {"app", "db", "watcher"},
       {text("id"), record("updates", "SyncPairUpdate")},
       "null",
       "s k e"},
      {"sync_pair_delete", "sync", W, {"app", "db", "watcher"}, {text("id")}, "null", "s k e"},

      // Cloud accounts.
      {"account_list", "accounts", D, {"db"}, {}, "Account[]", "s k e"},
      {"account_add",
       "accounts",
       S,
       {"app", "db", "rc"},
       {text("provider"), text("name"), text("rcloneRemoteName"), opt_text_map("providerParams")},
       "Account",
       "s k e"},
      {"account_remove", "accounts", S, {"app", "db", "rc"}, {text("id")}, "null", "s k e"},
      {"account_unsupported_providers", "accounts", S, {"app", "rc"}, {}, "string[]", "-"},
      {"account_config_problem", "accounts", D, {"app"}, {}, "RcloneConfigProblem | null", "-"},
      {"account_rename",
       "accounts",
       W,
       {"app", "db"},
       {text("id"), text("newName")},
       "null",
       "s k e"},
      {"account_pause", "accounts", D, {"db"}, {text("id")}, "null", "s k e"},
      {"account_resume", "accounts", W, {"db"}, {text("id")}, "null", "s k e"},

      // Preferences and status.
      {"settings_get", "settings", W, {"db"}, {text("key")}, "string | null", "s k e"},
      {"settings_get_all", "settings", W, {"db"}, {}, "Record<string, string>", "s k e"},
      {"settings_update",
       "settings",
       W,
       {"app", "db"},
       {text("key"), text("value")},
       "null",
       "s k e"},
      {"settings_reset_all", "settings", D, {"app", "db"}, {}, "null", "s k e"},
      {"settings_system_info", "settings", W, {"db", "app"}, {}, "SystemInfo", "s k"},
      {"performance_get_countdowns",
       "settings",
       D,
       {"watchdog", "scheduler", "watcher", "db"},
       {},
       "PerformanceCountdowns",
       "-"},
      {"autostart_get_enabled", "settings", W, {"app"}, {}, "boolean", "-"},

      // Activity log, notifications and updates.
      {"logs_query",
       "logs",
       D,
       {"db"},
       {opt_text("level"), opt_text("accountId"), opt_int("limit"), opt_int("offset")},
       "ActivityEntry[]",
       "s k e"},
      {"logs_clear", "logs", W, {"db"}, {}, "null", "s k e"},
      {"logs_delete", "logs", D, {"db"}, {text("id")}, "null", "s k e"},
      {"logs_export", "logs", W, {}, {text("path"), text("content")}, "null", "s k e"},
      {"logs_export_debug", "logs", W, {}, {text("path")}, "null", "s k e"},
      {"logs_stats", "logs", W, {}, {}, "LogStats", "s k"},
      {"notify_send_linux", "logs", S, {"app"}, {text("title"), text("body")}, "boolean", "-"},
      {"update_check", "logs", S, {"app"}, {}, "UpdateCheckResult", "s k e"},
      {"update_download_and_open",
       "logs",
       S,
       {"app"},
       {record("asset", "UpdateAsset"), opt_text("latestVersion")},
       "null",
       "s k e",
       true},

      // Safety.
      {"safety_can_undo", "safety", W, {"db", "trash"}, {text("batchId")}, "boolean", "s k"},
      {"safety_undo_batch", "safety", W, {"db", "trash"}, {text("batchId")}, "UndoResult", "s k e"},
      {"safety_trash_info", "safety", W, {"trash"}, {}, "FolderUsage", "s k"},
      {"safety_version_history_info", "safety", W, {"trash"}, {}, "FolderUsage", "s k"},
      {"safety_trash_list", "safety", W, {"trash"}, {}, "TrashEntry[]", "s k e"},
      {"safety_trash_restore",
       "safety",
       D,
       {"db", "trash"},
       {text("trashPath"), text("originalPath")},
       "null",
       "s k e"},
      {"safety_open_trash_folder", "safety", D, {"trash"}, {}, "null", "s k e"},
      {"safety_open_version_history_folder", "safety", D, {"trash"}, {}, "null", "s k e"},
      {"safety_version_list", "safety", W, {"trash"}, {}, "VersionEntry[]", "s k e"},
      {"safety_version_restore",
       "safety",
       D,
       {"db", "trash"},
       {text("versionPath")},
       "null",
       "s k e"},

      // Terminal client.
      {"cli_install", "cli", W, {}, {}, "string", "-"},
      {"cli_get_exe_path", "cli", W, {}, {}, "string", "-"},
  };
}

// Lists the key names of the reply records in the order they are written. For ScanCounts,
// ConflictView and RemoteItemId the writers are in command_table_records.cpp, and a key added or
// moved there has to be added or moved here as well.
std::vector<ReplyRecordShape> build_records() {
  // The spellings are the literal JSON keys and differ by record: camelCase for most bridge
  // records, snake_case for TrashEntry, VersionEntry and UndoResult, capitalised names for
  // ListItem. Making them uniform would break the match with the replies. PlannedChange is listed
  // although no row names it as a reply.
  return {
      {"ScanResult",
       {"batchId", "syncPairId", "creates", "updates", "deletes", "conflicts", "newConflicts",
        "totalCreates", "totalUpdates", "totalDeletes", "totalSizeBytes", "deletionGuardTriggered",
        "ignoredFiles", "ignoredFolders", "remoteFs", "resolvedRemotePath", "resolvedLocalPath"}},
      {"PlannedChange", {"relativePath", "sourcePath", "size", "modTime", "hash", "direction"}},
      {"ScanCounts",
       {"batchId", "syncPairId", "totalCreates", "totalUpdates", "totalDeletes", "totalSizeBytes",
        "deletionGuardTriggered", "ignoredFiles", "ignoredFolders"}},
      {"ConflictView",
       {"id", "syncPairId", "relativePath", "localSize", "localModTime", "localHash", "remoteSize",
        "remoteModTime", "remoteHash", "detectedAt"}},
      {"RemoteItemId", {"id", "isDir"}},
      {"RcloneConfigProblem", {"path", "unreadable", "detail"}},
      {"ActivityEntry",
       {"id", "timestamp", "level", "category", "accountId", "syncPairId", "title", "detail",
        "relatedBatchId"}},
      {"ListItem", {"Path", "Name", "ID", "Size", "MimeType", "ModTime", "IsDir", "Hashes"}},
      {"LogStats", {"currentLogFileSizeBytes"}},
      {"PerformanceCountdowns",
       {"watchdogHealthNextSec", "watchdogMemoryNextSec", "watchdogLogNextSec",
        "activeSyncsNextSec", "watcherDebouncesNextSec"}},
      {"SystemInfo",
       {"appName", "appVersion", "frameworkVersion", "backendVersion", "rcloneVersion",
        "sqliteVersion", "syncStateSchemaVersion", "logsSchemaVersion", "syncStateDbPath",
        "logsDbPath", "os", "arch"}},
      {"FolderUsage", {"path", "sizeBytes"}},
      {"TrashEntry", {"original_path", "trash_path", "trashed_at", "size"}},
      {"VersionEntry", {"pair_id", "relative_path", "version_path", "saved_at", "size"}},
      {"UndoResult", {"batch_id", "operations_reversed", "operations_failed", "errors"}},
      {"UpdateCheckResult",
       {"apiVersion", "platform", "currentVersion", "format", "updateAvailable", "latestVersion",
        "releaseNotes", "assets", "selectedAsset"}},
      {"UpdateAsset", {"platform", "format", "url", "sha256"}},
  };
}

}  // namespace

const std::vector<CommandRow>& command_rows() {
  // Built on the first call and never changed afterwards, and C++ makes that first initialisation
  // thread-safe. Because the vector is const, references and row pointers taken from it stay valid
  // until the program's static objects are destroyed.
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

// Scans the rows in order and compares the full, case-sensitive name. With duplicate names the
// earlier row would win and hide the later one. An unknown name gives nullptr, so callers must
// test the result before using it; a returned row belongs to the table and must not be freed.
const CommandRow* find_command_row(std::string_view name) {
  for (const auto& entry : command_rows()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const std::vector<ReplyRecordShape>& reply_record_shapes() {
  // Same one-time construction as the rows, which lets find_reply_record hand out pointers into
  // the vector.
  static const std::vector<ReplyRecordShape> records = build_records();
  return records;
}

// Expects the bare record name. A row's reply column can hold more than that: "ConflictView[]" or
// "RemoteItemId | null" finds nothing, while "ConflictView" and "RemoteItemId" do. nullptr also
// comes back for replies without an entry here, such as "boolean", "Account" or "SyncPair".
const ReplyRecordShape* find_reply_record(std::string_view name) {
  for (const auto& record : reply_record_shapes()) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

std::string not_available_text(std::string_view command) {
  // The command name is inserted as given, with no lookup in the table: "cli_install" yields
  // "Command cli_install is not available yet".
  return fmt::format("Command {} is not available yet", command);
}

}  // namespace quorvane::shell
