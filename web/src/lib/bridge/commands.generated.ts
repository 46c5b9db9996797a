// Generated from the native command table (src/shell/command_table_rows.cpp) by
// shell_tests; do not edit. Regenerate with QUORVANE_WRITE_GENERATED=1 shell_tests.

export type CommandMode = 'direct' | 'wrapped' | 'spawned';

export interface CommandInfo {
  readonly mode: CommandMode;
  readonly args: readonly string[];
  readonly reply: string;
}

// Every command the native side answers, with its argument keys and reply type.
export const COMMANDS = {
  sync_start: { mode: 'spawned', args: ['pairId', 'path', 'triggerSource', 'confirmEmptyRoot', 'confirmDeletions'], reply: 'ScanResult' },
  sync_start_counts: { mode: 'spawned', args: ['pairId', 'path', 'triggerSource', 'confirmEmptyRoot', 'confirmDeletions'], reply: 'ScanCounts' },
  sync_execute: { mode: 'spawned', args: ['batchId', 'confirmDeletions'], reply: 'null' },
  sync_pause_all: { mode: 'spawned', args: [], reply: 'null' },
  sync_resume_all: { mode: 'spawned', args: [], reply: 'null' },
  sync_get_active_pairs: { mode: 'spawned', args: [], reply: 'string[]' },
  sync_set_pending_pairs: { mode: 'direct', args: ['pairIds'], reply: 'null' },
  sync_list_conflicts: { mode: 'spawned', args: [], reply: 'ConflictView[]' },
  sync_resolve_conflict: { mode: 'spawned', args: ['conflictId', 'resolution'], reply: 'null' },
  sync_resolve_remote_item_id: { mode: 'spawned', args: ['remote', 'path'], reply: 'RemoteItemId | null' },
  sync_folder_tree: { mode: 'spawned', args: ['remote', 'path'], reply: 'ListItem[]' },
  sync_pair_list: { mode: 'wrapped', args: ['accountId'], reply: 'SyncPair[]' },
  sync_pair_create: { mode: 'wrapped', args: ['pair'], reply: 'SyncPair' },
  sync_pair_update: { mode: 'wrapped', args: ['id', 'updates'], reply: 'null' },
  sync_pair_delete: { mode: 'wrapped', args: ['id'], reply: 'null' },
  account_list: { mode: 'direct', args: [], reply: 'Account[]' },
  account_add: { mode: 'spawned', args: ['provider', 'name', 'rcloneRemoteName', 'providerParams'], reply: 'Account' },
  account_remove: { mode: 'spawned', args: ['id'], reply: 'null' },
  account_unsupported_providers: { mode: 'spawned', args: [], reply: 'string[]' },
  account_config_problem: { mode: 'direct', args: [], reply: 'RcloneConfigProblem | null' },
  account_rename: { mode: 'wrapped', args: ['id', 'newName'], reply: 'null' },
  account_pause: { mode: 'direct', args: ['id'], reply: 'null' },
  account_resume: { mode: 'wrapped', args: ['id'], reply: 'null' },
  settings_get: { mode: 'wrapped', args: ['key'], reply: 'string | null' },
  settings_get_all: { mode: 'wrapped', args: [], reply: 'Record<string, string>' },
  settings_update: { mode: 'wrapped', args: ['key', 'value'], reply: 'null' },
  settings_reset_all: { mode: 'direct', args: [], reply: 'null' },
  settings_system_info: { mode: 'wrapped', args: [], reply: 'SystemInfo' },
  performance_get_countdowns: { mode: 'direct', args: [], reply: 'PerformanceCountdowns' },
  autostart_get_enabled: { mode: 'wrapped', args: [], reply: 'boolean' },
  logs_query: { mode: 'direct', args: ['level', 'accountId', 'limit', 'offset'], reply: 'ActivityEntry[]' },
  logs_clear: { mode: 'wrapped', args: [], reply: 'null' },
  logs_delete: { mode: 'direct', args: ['id'], reply: 'null' },
  logs_export: { mode: 'wrapped', args: ['path', 'content'], reply: 'null' },
  logs_export_debug: { mode: 'wrapped', args: ['path'], reply: 'null' },
  logs_stats: { mode: 'wrapped', args: [], reply: 'LogStats' },
  notify_send_linux: { mode: 'spawned', args: ['title', 'body'], reply: 'boolean' },
  update_check: { mode: 'spawned', args: [], reply: 'UpdateCheckResult' },
  update_download_and_open: { mode: 'spawned', args: ['asset', 'latestVersion'], reply: 'null' },
  safety_can_undo: { mode: 'wrapped', args: ['batchId'], reply: 'boolean' },
  safety_undo_batch: { mode: 'wrapped', args: ['batchId'], reply: 'UndoResult' },
  safety_trash_info: { mode: 'wrapped', args: [], reply: 'FolderUsage' },
  safety_version_history_info: { mode: 'wrapped', args: [], reply: 'FolderUsage' },
  safety_trash_list: { mode: 'wrapped', args: [], reply: 'TrashEntry[]' },
  safety_trash_restore: { mode: 'direct', args: ['trashPath', 'originalPath'], reply: 'null' },
  safety_open_trash_folder: { mode: 'direct', args: [], reply: 'null' },
  safety_open_version_history_folder: { mode: 'direct', args: [], reply: 'null' },
  safety_version_list: { mode: 'wrapped', args: [], reply: 'VersionEntry[]' },
  safety_version_restore: { mode: 'direct', args: ['versionPath'], reply: 'null' },
  cli_install: { mode: 'wrapped', args: [], reply: 'string' },
  cli_get_exe_path: { mode: 'wrapped', args: [], reply: 'string' },
} as const satisfies Record<string, CommandInfo>;

export type CommandName = keyof typeof COMMANDS;

// The argument object of each command.
export interface CommandArgs {
  sync_start: { pairId: string; path?: string | null; triggerSource?: string | null; confirmEmptyRoot?: boolean | null; confirmDeletions?: number | null };
  sync_start_counts: { pairId: string; path?: string | null; triggerSource?: string | null; confirmEmptyRoot?: boolean | null; confirmDeletions?: number | null };
  sync_execute: { batchId: string; confirmDeletions?: number | null };
  sync_pause_all: Record<string, never>;
  sync_resume_all: Record<string, never>;
  sync_get_active_pairs: Record<string, never>;
  sync_set_pending_pairs: { pairIds: string[] };
  sync_list_conflicts: Record<string, never>;
  sync_resolve_conflict: { conflictId: string; resolution: string };
  sync_resolve_remote_item_id: { remote: string; path: string };
  sync_folder_tree: { remote: string; path: string };
  sync_pair_list: { accountId?: string | null };
  sync_pair_create: { pair: /* SyncPair */ Record<string, unknown> };
  sync_pair_update: { id: string; updates: /* SyncPairUpdate */ Record<string, unknown> };
  sync_pair_delete: { id: string };
  account_list: Record<string, never>;
  account_add: { provider: string; name: string; rcloneRemoteName: string; providerParams?: Record<string, string> | null };
  account_remove: { id: string };
  account_unsupported_providers: Record<string, never>;
  account_config_problem: Record<string, never>;
  account_rename: { id: string; newName: string };
  account_pause: { id: string };
  account_resume: { id: string };
  settings_get: { key: string };
  settings_get_all: Record<string, never>;
  settings_update: { key: string; value: string };
  settings_reset_all: Record<string, never>;
  settings_system_info: Record<string, never>;
  performance_get_countdowns: Record<string, never>;
  autostart_get_enabled: Record<string, never>;
  logs_query: { level?: string | null; accountId?: string | null; limit?: number | null; offset?: number | null };
  logs_clear: Record<string, never>;
  logs_delete: { id: string };
  logs_export: { path: string; content: string };
  logs_export_debug: { path: string };
  logs_stats: Record<string, never>;
  notify_send_linux: { title: string; body: string };
  update_check: Record<string, never>;
  update_download_and_open: { asset: /* UpdateAsset */ Record<string, unknown>; latestVersion?: string | null };
  safety_can_undo: { batchId: string };
  safety_undo_batch: { batchId: string };
  safety_trash_info: Record<string, never>;
  safety_version_history_info: Record<string, never>;
  safety_trash_list: Record<string, never>;
  safety_trash_restore: { trashPath: string; originalPath: string };
  safety_open_trash_folder: Record<string, never>;
  safety_open_version_history_folder: Record<string, never>;
  safety_version_list: Record<string, never>;
  safety_version_restore: { versionPath: string };
  cli_install: Record<string, never>;
  cli_get_exe_path: Record<string, never>;
}

// The keys of the reply records, in the order the native side writes them.
export const REPLY_RECORD_KEYS = {
  ScanResult: ['batchId', 'syncPairId', 'creates', 'updates', 'deletes', 'conflicts', 'newConflicts', 'totalCreates', 'totalUpdates', 'totalDeletes', 'totalSizeBytes', 'deletionGuardTriggered', 'ignoredFiles', 'ignoredFolders', 'remoteFs', 'resolvedRemotePath', 'resolvedLocalPath'],
  PlannedChange: ['relativePath', 'sourcePath', 'size', 'modTime', 'hash', 'direction'],
  ScanCounts: ['batchId', 'syncPairId', 'totalCreates', 'totalUpdates', 'totalDeletes', 'totalSizeBytes', 'deletionGuardTriggered', 'ignoredFiles', 'ignoredFolders'],
  ConflictView: ['id', 'syncPairId', 'relativePath', 'localSize', 'localModTime', 'localHash', 'remoteSize', 'remoteModTime', 'remoteHash', 'detectedAt'],
  RemoteItemId: ['id', 'isDir'],
  RcloneConfigProblem: ['path', 'unreadable', 'detail'],
  ActivityEntry: ['id', 'timestamp', 'level', 'category', 'accountId', 'syncPairId', 'title', 'detail', 'relatedBatchId'],
  ListItem: ['Path', 'Name', 'ID', 'Size', 'MimeType', 'ModTime', 'IsDir', 'Hashes'],
  LogStats: ['currentLogFileSizeBytes'],
  PerformanceCountdowns: ['watchdogHealthNextSec', 'watchdogMemoryNextSec', 'watchdogLogNextSec', 'activeSyncsNextSec', 'watcherDebouncesNextSec'],
  SystemInfo: ['appName', 'appVersion', 'frameworkVersion', 'backendVersion', 'rcloneVersion', 'sqliteVersion', 'syncStateSchemaVersion', 'logsSchemaVersion', 'syncStateDbPath', 'logsDbPath', 'os', 'arch'],
  FolderUsage: ['path', 'sizeBytes'],
  TrashEntry: ['original_path', 'trash_path', 'trashed_at', 'size'],
  VersionEntry: ['pair_id', 'relative_path', 'version_path', 'saved_at', 'size'],
  UndoResult: ['batch_id', 'operations_reversed', 'operations_failed', 'errors'],
  UpdateCheckResult: ['apiVersion', 'platform', 'currentVersion', 'format', 'updateAvailable', 'latestVersion', 'releaseNotes', 'assets', 'selectedAsset'],
  UpdateAsset: ['platform', 'format', 'url', 'sha256'],
} as const;
