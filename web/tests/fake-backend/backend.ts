// An in-memory native side for tests: accounts, pairs, preferences, the
// activity log and conflicts, behind the same transport the shell injects.
// Commands answer like the real dispatcher (values, error texts, events);
// switches make any command fail, answer late or never answer; emit() sends
// any event. The unit tests use it directly, the browser tests load it into
// the page as window.__QUORVANE__ (see browserEntry.ts).
//
// Add a command: put a handler into COMMANDS below (name, required keys,
// body), add a fixture under web/contract/, and the contract test checks
// both agree.
import type { BridgeTransport, EventHandler, Unlisten } from '../../src/lib/bridge/transport';
import {
  releaseBatches,
  SYNC_RUN_COMMANDS,
  syncRunState,
  type SyncRunSeed,
  type SyncRunState,
} from './syncRuns';
import {
  SAFETY_EXPORT_COMMANDS,
  safetyExportState,
  type SafetyExportSeed,
  type SafetyExportState,
} from './safetyExports';
import { LOCATION_COMMANDS, locationState, type LocationSeed, type LocationState } from './locations';
import {
  PREFERENCE_COMMANDS,
  preferencesState,
  type PreferencesSeed,
  type PreferencesState,
} from './preferences';

export interface FakeAccount {
  id: string;
  name: string;
  provider: string;
  rcloneRemoteName: string;
  status: string;
  lastSyncAt: string | null;
  createdAt: string;
}

export type FakePair = Record<string, unknown> & { id: string; accountId: string };

export interface FakeActivityEvent {
  id: string;
  timestamp: string;
  level: string;
  category: string;
  accountId: string | null;
  syncPairId: string | null;
  title: string;
  detail: string | null;
  relatedBatchId: string | null;
}

export type FakeConflict = Record<string, unknown> & { id: string; detectedAt?: string };

// What start-up found wrong with rclone's configuration file.
export interface FakeRcloneConfigProblem {
  path: string;
  unreadable: boolean;
  detail: string;
}

export interface FakeSeed {
  accounts?: FakeAccount[];
  pairs?: FakePair[];
  settings?: Record<string, string>;
  activity?: FakeActivityEvent[];
  conflicts?: FakeConflict[];
  autostart?: boolean;
  activePairs?: string[];
  updateCheck?: unknown;
  systemInfo?: unknown;
  logFileSizeBytes?: number;
  // Providers whose backend the installed rclone lacks.
  unsupportedProviders?: string[];
  // Absent: rclone's configuration file was made ready at start.
  rcloneConfigProblem?: FakeRcloneConfigProblem | null;
  // Cloud and local files, batch holding (syncRuns.ts).
  syncRuns?: SyncRunSeed;
  // Save-dialog answers, undo results (safetyExports.ts).
  safetyExports?: SafetyExportSeed;
  // Local paths that exist, remote item ids (locations.ts).
  locations?: LocationSeed;
  // Countdowns, recovery folders, alias, downloads (preferences.ts).
  preferences?: PreferencesSeed;
  // Fixed clock and ids, so answers can be compared with fixtures.
  now?: string;
  ids?: string[];
}

export interface FakeState {
  accounts: FakeAccount[];
  pairs: FakePair[];
  settings: Record<string, string>;
  activity: FakeActivityEvent[];
  conflicts: FakeConflict[];
  autostart: boolean;
  activePairs: string[];
  // The pairs the page last said wait for a sync.
  pendingPairs: string[];
  updateCheck: unknown;
  systemInfo: unknown;
  logFileSizeBytes: number;
  unsupportedProviders: string[];
  rcloneConfigProblem: FakeRcloneConfigProblem | null;
  syncRuns: SyncRunState;
  safetyExports: SafetyExportState;
  preferences: PreferencesState;
  locations: LocationState;
}

export interface EmittedEvent {
  event: string;
  payload: unknown;
}

interface Switch {
  error?: string;
  delayMs?: number;
  hang?: boolean;
  times: number;
}

type Args = Record<string, unknown>;
type Body = (backend: FakeBackend, args: Args) => unknown;
export type FakeCommands = Record<string, { keys: string[]; body: Body }>;

// The error texts of the real dispatcher and stores.
export const commandNotFound = (command: string) => `Command ${command} not found`;
export const missingKey = (command: string, key: string) =>
  `command ${command} missing required key ${key}`;
const notFound = (what: string) => `Not found: ${what}`;

const PAIR_DEFAULTS = {
  conflictResolution: 'newest',
  syncIntervalSeconds: 0,
  performanceProfile: null,
  customTransfers: null,
  customCheckers: null,
  customTpsLimit: null,
  customBufferSize: null,
  customBwLimit: null,
  versioningEnabled: false,
  versioningMaxVersions: 0,
};

// Everything crossing the bridge travels as JSON text, as over the shell's
// script messages: reactive proxies arrive as plain data, and nothing shared
// stays shared.
function wire<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function text(args: Args, key: string): string {
  return String(args[key]);
}

const COMMANDS: FakeCommands = {
  ...SYNC_RUN_COMMANDS,
  ...SAFETY_EXPORT_COMMANDS,
  ...LOCATION_COMMANDS,
  ...PREFERENCE_COMMANDS,
  account_list: { keys: [], body: (b) => b.state.accounts },
  account_unsupported_providers: { keys: [], body: (b) => [...b.state.unsupportedProviders] },
  account_config_problem: { keys: [], body: (b) => b.state.rcloneConfigProblem },
  account_add: {
    keys: ['provider', 'name', 'rcloneRemoteName'],
    body: (b, a) => {
      // rclone cannot read its file: refused before anything is created.
      if (b.state.rcloneConfigProblem?.unreadable) throw b.state.rcloneConfigProblem.detail;
      const taken = new Set(b.state.accounts.map((x) => x.rcloneRemoteName));
      const base = text(a, 'rcloneRemoteName');
      if (!/^[A-Za-z0-9_.][A-Za-z0-9_. -]*$/.test(base) || base.endsWith(' ')) {
        throw `Invalid remote name "${base}": use letters, digits, '_', '-', '.' and spaces; the name must not start with '-' or a space and must not end with a space`;
      }
      let remote = base;
      for (let n = 1; taken.has(remote); n += 1) remote = `${base}_${n}`;
      const account: FakeAccount = {
        id: b.nextId(),
        name: text(a, 'name'),
        provider: text(a, 'provider'),
        rcloneRemoteName: remote,
        status: 'idle',
        lastSyncAt: null,
        createdAt: b.now(),
      };
      b.state.accounts.push(account);
      b.emit('activity:changed', { source: 'account_add' });
      return account;
    },
  },
  account_rename: {
    keys: ['id', 'newName'],
    body: (b, a) => {
      b.account(text(a, 'id')).name = text(a, 'newName');
      b.emit('activity:changed', { source: 'account_rename' });
      return null;
    },
  },
  account_pause: {
    keys: ['id'],
    body: (b, a) => {
      b.account(text(a, 'id')).status = 'paused';
      return null;
    },
  },
  account_resume: {
    keys: ['id'],
    body: (b, a) => {
      b.account(text(a, 'id')).status = 'idle';
      return null;
    },
  },
  account_remove: {
    keys: ['id'],
    body: (b, a) => {
      const id = text(a, 'id');
      const before = b.state.accounts.length;
      b.state.accounts = b.state.accounts.filter((x) => x.id !== id);
      b.state.pairs = b.state.pairs.filter((p) => p.accountId !== id);
      b.state.activity = b.state.activity.filter((e) => e.accountId !== id);
      if (b.state.accounts.length !== before) b.emit('activity:changed', { source: 'account_remove' });
      return null;
    },
  },

  settings_get: {
    keys: ['key'],
    body: (b, a) => b.state.settings[text(a, 'key')] ?? null,
  },
  settings_get_all: { keys: [], body: (b) => ({ ...b.state.settings }) },
  settings_update: {
    keys: ['key', 'value'],
    body: (b, a) => {
      const key = text(a, 'key');
      const value = text(a, 'value');
      b.state.settings[key] = value;
      if (key === 'launchAtStartup') b.state.autostart = value.toLowerCase() === 'true';
      b.emit('settings:changed', { key, value });
      return null;
    },
  },
  settings_reset_all: {
    keys: [],
    body: (b) => {
      b.state.settings = {};
      b.emit('settings:changed', {});
      return null;
    },
  },
  autostart_get_enabled: { keys: [], body: (b) => b.state.autostart },
  settings_system_info: { keys: [], body: (b) => b.state.systemInfo },
  notify_send_linux: { keys: ['title', 'body'], body: () => true },

  logs_query: {
    keys: [],
    body: (b, a) => {
      const limit = typeof a.limit === 'number' ? a.limit : 100;
      const offset = typeof a.offset === 'number' ? a.offset : 0;
      return [...b.state.activity]
        .filter((e) => (a.level == null || e.level === a.level) && (a.accountId == null || e.accountId === a.accountId))
        .sort((x, y) => (x.timestamp < y.timestamp ? 1 : x.timestamp > y.timestamp ? -1 : 0))
        .slice(offset, offset + limit);
    },
  },
  logs_delete: {
    keys: ['id'],
    body: (b, a) => {
      b.state.activity = b.state.activity.filter((e) => e.id !== a.id);
      return null;
    },
  },
  logs_clear: {
    keys: [],
    body: (b) => {
      b.state.activity = [];
      return null;
    },
  },
  logs_stats: { keys: [], body: (b) => ({ currentLogFileSizeBytes: b.state.logFileSizeBytes }) },

  update_check: { keys: [], body: (b) => b.state.updateCheck },

  sync_pair_list: {
    keys: [],
    body: (b, a) =>
      a.accountId == null ? b.state.pairs : b.state.pairs.filter((p) => p.accountId === a.accountId),
  },
  sync_pair_create: {
    keys: ['pair'],
    body: (b, a) => {
      const input = a.pair as FakePair;
      if (!b.state.accounts.some((x) => x.id === input.accountId)) {
        throw 'SQLite error: FOREIGN KEY constraint failed';
      }
      if (b.state.pairs.some((p) => p.localPath === input.localPath && p.remotePath === input.remotePath)) {
        throw 'SQLite error: UNIQUE constraint failed: sync_pairs.local_path, sync_pairs.remote_path';
      }
      const pair = { ...PAIR_DEFAULTS, ...input } as FakePair;
      b.state.pairs.push(pair);
      b.emit('activity:changed', { source: 'sync_pair_create' });
      return pair;
    },
  },
  sync_pair_update: {
    keys: ['id', 'updates'],
    body: (b, a) => {
      const id = text(a, 'id');
      const pair = b.state.pairs.find((p) => p.id === id);
      if (!pair) throw `SyncPair ${id}`;
      Object.assign(pair, a.updates as Args, { updatedAt: b.now() });
      b.emit('activity:changed', { source: 'sync_pair_update' });
      return null;
    },
  },
  sync_pair_delete: {
    keys: ['id'],
    body: (b, a) => {
      const before = b.state.pairs.length;
      b.state.pairs = b.state.pairs.filter((p) => p.id !== a.id);
      if (b.state.pairs.length !== before) b.emit('activity:changed', { source: 'sync_pair_delete' });
      return null;
    },
  },
  sync_pause_all: {
    keys: [],
    body: (b) => {
      b.state.settings.syncGlobalPaused = 'true';
      return null;
    },
  },
  sync_resume_all: {
    keys: [],
    body: (b) => {
      b.state.settings.syncGlobalPaused = 'false';
      return null;
    },
  },
  sync_get_active_pairs: { keys: [], body: (b) => b.state.activePairs },
  sync_set_pending_pairs: {
    keys: ['pairIds'],
    body: (b, a) => {
      b.state.pendingPairs = Array.isArray(a.pairIds) ? a.pairIds.map(String) : [];
      return null;
    },
  },
  sync_list_conflicts: {
    keys: [],
    body: (b) =>
      b.state.conflicts
        .filter((c) => c.resolution == null)
        .sort((x, y) => String(y.detectedAt ?? '').localeCompare(String(x.detectedAt ?? ''))),
  },
  sync_resolve_conflict: {
    keys: ['conflictId', 'resolution'],
    body: (b, a) => {
      const id = text(a, 'conflictId');
      const conflict = b.state.conflicts.find((c) => c.id === id);
      if (!conflict) throw `Conflict ${id}`;
      conflict.resolution = a.resolution;
      conflict.resolvedAt = b.now();
      b.emit('activity:changed', { source: 'conflict_resolved' });
      return null;
    },
  },
};

export const FAKE_COMMANDS: readonly string[] = Object.keys(COMMANDS);

export class FakeBackend implements BridgeTransport {
  state: FakeState;
  readonly calls: Array<{ command: string; args: Args }> = [];
  readonly emitted: EmittedEvent[] = [];
  #listeners = new Map<string, Set<EventHandler>>();
  #switches = new Map<string, Switch>();
  #clock: string | undefined;
  #ids: string[];

  constructor(seed: FakeSeed = {}) {
    const copy = wire;
    this.state = {
      accounts: copy(seed.accounts) ?? [],
      pairs: copy(seed.pairs) ?? [],
      settings: copy(seed.settings) ?? {},
      activity: copy(seed.activity) ?? [],
      conflicts: copy(seed.conflicts) ?? [],
      autostart: seed.autostart ?? true,
      activePairs: copy(seed.activePairs) ?? [],
      pendingPairs: [],
      updateCheck: copy(seed.updateCheck) ?? { updateAvailable: false, currentVersion: '5.7.0' },
      systemInfo: copy(seed.systemInfo) ?? null,
      logFileSizeBytes: seed.logFileSizeBytes ?? 0,
      unsupportedProviders: [...(seed.unsupportedProviders ?? [])],
      rcloneConfigProblem: copy(seed.rcloneConfigProblem) ?? null,
      syncRuns: syncRunState(seed.syncRuns),
      safetyExports: safetyExportState(seed.safetyExports),
      locations: locationState(seed.locations),
      preferences: preferencesState(seed.preferences),
    };
    this.#clock = seed.now;
    this.#ids = [...(seed.ids ?? [])];
  }

  // --- switches -----------------------------------------------------------

  // The next `times` calls of the command fail with the error text.
  fail(command: string, error: string, times = Infinity): this {
    this.#switches.set(command, { error, times });
    return this;
  }

  // The next `times` calls answer after delayMs.
  delay(command: string, delayMs: number, times = Infinity): this {
    this.#switches.set(command, { delayMs, times });
    return this;
  }

  // The next `times` calls never answer.
  hang(command: string, times = Infinity): this {
    this.#switches.set(command, { hang: true, times });
    return this;
  }

  // Lets held batches run to their end.
  releaseBatches(): void {
    releaseBatches(this);
  }

  clearSwitches(): this {
    this.#switches.clear();
    return this;
  }

  // --- events -------------------------------------------------------------

  emit(event: string, payload: unknown): void {
    this.emitted.push({ event, payload });
    for (const handler of [...(this.#listeners.get(event) ?? [])]) {
      try {
        handler(wire(payload));
      } catch (error) {
        // One broken handler must not keep the others from their event.
        console.error(error);
      }
    }
  }

  listen(event: string, handler: EventHandler): Unlisten {
    if (typeof handler !== 'function') throw 'listen needs a handler';
    const handlers = this.#listeners.get(event) ?? new Set<EventHandler>();
    this.#listeners.set(event, handlers);
    const own = (payload: unknown) => handler(payload);
    handlers.add(own);
    return () => {
      handlers.delete(own);
    };
  }

  listenerCount(event?: string): number {
    if (event !== undefined) return this.#listeners.get(event)?.size ?? 0;
    let n = 0;
    for (const set of this.#listeners.values()) n += set.size;
    return n;
  }

  // --- calls --------------------------------------------------------------

  invoke(command: string, args: Args): Promise<unknown> {
    let callArgs: Args;
    try {
      callArgs = wire(args ?? {});
    } catch (error) {
      return Promise.reject(`arguments of ${command} are not JSON: ${String(error)}`);
    }
    this.calls.push({ command, args: callArgs });
    const sw = this.#takeSwitch(command);
    if (sw?.hang) return new Promise(() => {});
    const run = () => this.#run(command, callArgs, sw);
    if (sw?.delayMs !== undefined && sw.delayMs > 0) {
      return new Promise((resolve) => setTimeout(resolve, sw.delayMs)).then(run);
    }
    return Promise.resolve().then(run);
  }

  #takeSwitch(command: string): Switch | undefined {
    const sw = this.#switches.get(command);
    if (!sw) return undefined;
    sw.times -= 1;
    if (sw.times <= 0) this.#switches.delete(command);
    return sw;
  }

  #run(command: string, args: Args, sw: Switch | undefined): unknown {
    if (sw?.error !== undefined) throw sw.error;
    const entry = COMMANDS[command];
    if (!entry) throw commandNotFound(command);
    for (const key of entry.keys) {
      if (!(key in args) || args[key] === undefined) throw missingKey(command, key);
    }
    try {
      return wire(entry.body(this, args));
    } catch (error) {
      // Bodies throw their error text, as the native side answers it.
      throw typeof error === 'string' ? error : String(error);
    }
  }

  // --- helpers for bodies -------------------------------------------------

  now(): string {
    return this.#clock ?? new Date().toISOString();
  }

  nextId(): string {
    return this.#ids.shift() ?? crypto.randomUUID();
  }

  account(id: string): FakeAccount {
    const account = this.state.accounts.find((a) => a.id === id);
    if (!account) throw notFound(`Account ${id}`);
    return account;
  }
}
