// The running syncs as the native events report them, the overall status,
// progress and speeds the status bar shows, and the global pause.
//
// This holds what the frame needs; starting syncs from the page and the sync
// notices are added with the pair views.
import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import { listenEvent } from '../lib/bridge/events.svelte';
import type { Unlisten } from '../lib/bridge/transport';
import { UI_TIMINGS } from '../lib/constants';
import type { GlobalStatus } from '../lib/statusFormat';
import { useAccountsStore } from './accounts.svelte';
import { defineStore } from './registry';

const SCOPE = 'sync-store';

// Entries older than this whose pair no longer runs are dropped on reconcile.
export const STALE_ACTIVE_SYNC_MS = 10_000;

export interface ActiveSync {
  batchId: string;
  syncPairId: string;
  completed: number;
  total: number;
  currentFile: string;
  startedAt: string;
  speed: number;
}

interface ProgressPayload {
  batchId?: unknown;
  syncPairId?: unknown;
  currentFile?: unknown;
  direction?: unknown;
  completed?: unknown;
  total?: unknown;
  speed?: unknown;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function smoothSpeed(current: number, sample: number): number {
  if (current <= 0) return sample;
  return current * (1 - UI_TIMINGS.SMOOTH_SPEED_ALPHA) + sample * UI_TIMINGS.SMOOTH_SPEED_ALPHA;
}

export class SyncStore {
  activeSyncs = $state.raw<Map<string, ActiveSync>>(new Map());
  globalPaused = $state(false);
  uploadSpeedKBps = $state(0);
  downloadSpeedKBps = $state(0);

  isSyncing = $derived(this.activeSyncs.size > 0);
  aggregateProgress = $derived.by(() => {
    let completed = 0;
    let total = 0;
    for (const entry of this.activeSyncs.values()) {
      completed += entry.completed;
      total += entry.total;
    }
    return { completed, total };
  });
  totalProgress = $derived(
    this.aggregateProgress.total === 0
      ? 100
      : Math.round((this.aggregateProgress.completed / this.aggregateProgress.total) * 100),
  );
  globalStatus: GlobalStatus = $derived(
    this.globalPaused ? 'paused' : this.activeSyncs.size > 0 ? 'syncing' : 'idle',
  );

  #unlisteners: Unlisten[] = [];
  #listening = false;
  #tornDown = false;

  // The native side restores a persisted pause at start-up; the page takes
  // the same state from the stored preference instead of assuming "running".
  // Restoring "not paused" leaves the accounts alone: an account paused on
  // its own must keep showing so.
  restorePersistedPause(paused: boolean): void {
    this.globalPaused = paused;
    if (paused) useAccountsStore().setGlobalPauseState(true);
  }

  async pauseAll(): Promise<void> {
    try {
      await invokeCommand('sync_pause_all', {}, SCOPE);
      this.globalPaused = true;
      useAccountsStore().setGlobalPauseState(true);
    } catch (error) {
      uiLog.error(SCOPE, 'pauseAll failed', errorText(error));
    }
  }

  async resumeAll(): Promise<void> {
    try {
      await invokeCommand('sync_resume_all', {}, SCOPE);
      this.globalPaused = false;
      useAccountsStore().setGlobalPauseState(false);
    } catch (error) {
      uiLog.error(SCOPE, 'resumeAll failed', errorText(error));
    }
  }

  // Listens once; a second call while the listeners stand does nothing.
  // Resolves when every listener is in place (or could not be set up).
  async initEventListeners(): Promise<void> {
    if (this.#listening) return;
    this.#listening = true;
    this.#tornDown = false;
    const handlers: Array<[string, (payload: unknown) => void]> = [
      ['sync:progress', (p) => this.#onProgress(p as ProgressPayload)],
      ['sync:complete', (p) => this.#onFinished(p)],
      ['sync:error', (p) => this.#onFinished(p)],
    ];
    await Promise.all(
      handlers.map(async ([event, handler]) => {
        try {
          const unlisten = await listenEvent(
            event,
            (payload) => {
              if (!this.#tornDown) handler(payload);
            },
            SCOPE,
          );
          if (this.#tornDown) unlisten();
          else this.#unlisteners.push(unlisten);
        } catch (error) {
          uiLog.warn(SCOPE, `Failed to listen for '${event}'`, error);
        }
      }),
    );
  }

  teardown(): void {
    this.#tornDown = true;
    this.#listening = false;
    const unlisteners = this.#unlisteners;
    this.#unlisteners = [];
    for (const unlisten of unlisteners) unlisten();
  }

  // Drops entries whose batch no longer runs on the native side.
  async reconcileActiveSyncs(): Promise<void> {
    if (this.activeSyncs.size === 0) return;
    try {
      const running = await invokeCommand<string[]>('sync_get_active_pairs', {}, SCOPE);
      const runningPairs = new Set(Array.isArray(running) ? running : []);
      const now = Date.now();
      const next = new Map(this.activeSyncs);
      for (const [batchId, entry] of this.activeSyncs) {
        const age = now - Date.parse(entry.startedAt);
        if (age > STALE_ACTIVE_SYNC_MS && !runningPairs.has(entry.syncPairId)) {
          next.delete(batchId);
          uiLog.warn(SCOPE, 'Pruned stale active sync', { batchId, syncPairId: entry.syncPairId });
        }
      }
      if (next.size !== this.activeSyncs.size) this.#replace(next);
    } catch (error) {
      uiLog.error(SCOPE, 'reconcileActiveSyncs failed', errorText(error));
    }
  }

  #replace(next: Map<string, ActiveSync>): void {
    this.activeSyncs = next;
    if (next.size === 0) {
      this.uploadSpeedKBps = 0;
      this.downloadSpeedKBps = 0;
    }
  }

  #onProgress(payload: ProgressPayload): void {
    const batchId = text(payload?.batchId);
    if (!batchId) return;
    const existing = this.activeSyncs.get(batchId);
    const entry: ActiveSync = {
      batchId,
      syncPairId: text(payload.syncPairId) || existing?.syncPairId || '',
      completed: num(payload.completed),
      total: num(payload.total),
      currentFile: text(payload.currentFile),
      startedAt: existing?.startedAt ?? new Date().toISOString(),
      speed: num(payload.speed),
    };
    const changed =
      !existing ||
      existing.syncPairId !== entry.syncPairId ||
      existing.completed !== entry.completed ||
      existing.total !== entry.total ||
      existing.currentFile !== entry.currentFile ||
      existing.speed !== entry.speed;
    if (changed) {
      const next = new Map(this.activeSyncs);
      next.set(batchId, entry);
      this.activeSyncs = next;
    }
    const sample = Math.max(0, entry.speed / 1024);
    if (payload.direction === 'to_remote') {
      this.uploadSpeedKBps = smoothSpeed(this.uploadSpeedKBps, sample);
    } else if (payload.direction === 'to_local') {
      this.downloadSpeedKBps = smoothSpeed(this.downloadSpeedKBps, sample);
    } else {
      const both = smoothSpeed(Math.max(this.uploadSpeedKBps, this.downloadSpeedKBps), sample);
      this.uploadSpeedKBps = both;
      this.downloadSpeedKBps = both;
    }
  }

  #onFinished(payload: unknown): void {
    const batchId = text((payload as { batchId?: unknown } | null)?.batchId);
    if (!batchId || !this.activeSyncs.has(batchId)) return;
    const next = new Map(this.activeSyncs);
    next.delete(batchId);
    this.#replace(next);
  }
}

export const useSyncStore = defineStore('sync', () => new SyncStore());
