// The settings tabs' side of the fake native side: background-task
// countdowns, the archive and version-history folders, the terminal alias,
// the update download and the desktop opener.
//
// Opening a folder or an address only records what was asked (`opened`).
// A null version history stands for an answer without one. The alias
// install answers the seeded text and counts installs; each update download
// is recorded in `downloads`.
import type { FakeCommands } from './backend';

export interface FakeCountdowns {
  watchdogHealthNextSec: number;
  watchdogMemoryNextSec: number;
  watchdogLogNextSec: number;
  activeSyncsNextSec: Record<string, number>;
  watcherDebouncesNextSec: Record<string, number>;
}

export interface FolderUsage {
  path: string;
  sizeBytes: number;
}

// One saved version as safety_version_list answers it.
export interface FakeVersionEntry {
  pair_id: string;
  relative_path: string;
  version_path: string;
  saved_at: string;
  size: number;
}

export interface PreferencesSeed {
  countdowns?: Partial<FakeCountdowns>;
  trash?: FolderUsage;
  versionHistory?: FolderUsage | null;
  versions?: FakeVersionEntry[];
  exePath?: string;
  cliInstallMessage?: string;
}

export interface PreferencesState {
  countdowns: FakeCountdowns;
  trash: FolderUsage;
  versionHistory: FolderUsage | null;
  versions: FakeVersionEntry[];
  restoredVersions: string[];
  exePath: string;
  cliInstallMessage: string;
  cliInstalls: number;
  downloads: Array<{ asset: unknown; latestVersion: unknown }>;
  opened: string[];
}

export function preferencesState(seed: PreferencesSeed | undefined): PreferencesState {
  const copy = JSON.parse(JSON.stringify(seed ?? {})) as PreferencesSeed;
  return {
    countdowns: {
      watchdogHealthNextSec: 0,
      watchdogMemoryNextSec: 0,
      watchdogLogNextSec: -1,
      activeSyncsNextSec: {},
      watcherDebouncesNextSec: {},
      ...copy.countdowns,
    },
    trash: copy.trash ?? { path: '/home/user/.quorvane-trash', sizeBytes: 0 },
    versionHistory:
      copy.versionHistory === undefined
        ? { path: '/home/user/.quorvane-trash/.quorvane-versions', sizeBytes: 0 }
        : copy.versionHistory,
    versions: copy.versions ?? [],
    restoredVersions: [],
    exePath: copy.exePath ?? '/usr/bin/quorvane',
    cliInstallMessage: copy.cliInstallMessage ?? 'Alias added to ~/.bashrc',
    cliInstalls: 0,
    downloads: [],
    opened: [],
  };
}

export const PREFERENCE_COMMANDS: FakeCommands = {
  performance_get_countdowns: { keys: [], body: (b) => b.state.preferences.countdowns },
  safety_trash_info: { keys: [], body: (b) => b.state.preferences.trash },
  safety_version_history_info: { keys: [], body: (b) => b.state.preferences.versionHistory },
  safety_open_trash_folder: {
    keys: [],
    body: (b) => {
      b.state.preferences.opened.push(b.state.preferences.trash.path);
      return null;
    },
  },
  safety_open_version_history_folder: {
    keys: [],
    body: (b) => {
      b.state.preferences.opened.push(b.state.preferences.versionHistory?.path ?? '');
      return null;
    },
  },
  safety_version_list: { keys: [], body: (b) => b.state.preferences.versions },
  // The version goes back to its pair's folder; the file it replaces becomes
  // a version of its own there, which the fake does not model.
  safety_version_restore: {
    keys: ['versionPath'],
    body: (b, a) => {
      const path = String(a.versionPath);
      const state = b.state.preferences;
      const at = state.versions.findIndex((v) => v.version_path === path);
      if (at < 0) throw `Invalid path for trash: ${path}`;
      state.versions.splice(at, 1);
      state.restoredVersions.push(path);
      return null;
    },
  },
  cli_get_exe_path: { keys: [], body: (b) => b.state.preferences.exePath },
  cli_install: {
    keys: [],
    body: (b) => {
      b.state.preferences.cliInstalls += 1;
      return b.state.preferences.cliInstallMessage;
    },
  },
  update_download_and_open: {
    keys: ['asset'],
    body: (b, a) => {
      b.state.preferences.downloads.push({ asset: a.asset, latestVersion: a.latestVersion ?? null });
      return null;
    },
  },
  opener_open_url: {
    keys: ['url'],
    body: (b, a) => {
      b.state.preferences.opened.push(String(a.url));
      return null;
    },
  },
};
