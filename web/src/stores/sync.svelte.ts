// Syncs started from the page, the running syncs as the native events report
// them (the page's and the automatic ones), the overall status, progress and
// speeds the status bar shows, the global pause, and the sync notices.
import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import { listenEvent } from '../lib/bridge/events.svelte';
import type { Unlisten } from '../lib/bridge/transport';
import { UI_TIMINGS } from '../lib/constants';
import type { GlobalStatus } from '../lib/statusFormat';
import {
  labelFromPath,
  notifySyncComplete,
  notifySyncConflict,
  notifySyncFailed,
  notifySyncStarted,
  SYNC_FAILED_FALLBACK,
  type CompletionSummary,
} from '../lib/syncNotices';
import { rawBehind } from '../lib/notices';
import { plainError } from '../lib/plainError';
import { useAccountsStore } from './accounts.svelte';
import { defineStore } from './registry';
import { useSettingsStore } from './settings.svelte';
import { useSyncPairsStore } from './syncPairs.svelte';
import { useUiStore } from './ui.svelte';

const SCOPE = 'sync-store';

// How the native side words a scan it refused because the pair's folder looks
// unmounted or emptied; only the user can say the emptiness is real.
export const EMPTY_ROOT_REFUSAL = 'looks unmounted or emptied; nothing was planned';

// Entries older than this whose pair no longer runs are dropped on reconcile.
export const STALE_ACTIVE_SYNC_MS = 10_000;
// The source of the native word that a failing pair's automatic run succeeded.
const AUTO_SYNC_RECOVERED = 'auto_sync_recovered';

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

// What the page reads of a scan's answer; the rest travels along untouched.
export interface SyncPreview {
  batchId: string;
  syncPairId: string;
  totalCreates: number;
  totalUpdates: number;
  totalDeletes: number;
  deletionGuardTriggered: boolean;
  [key: string]: unknown;
}

// A plan waiting for the user: the deletion guard stopped it ('guard'), or
// the user asked to see every manual sync before it runs ('preview').
export interface SyncReview {
  kind: 'guard' | 'preview';
  pairId: string;
  label: string;
  preview: SyncPreview;
}

// Whether a manual sync's plan waits for the user's Confirm: the preference
// asks for it, unless the plan has fewer deletions than the auto-confirm
// threshold and no conflicts.
export function needsReview(
  preview: SyncPreview,
  showPreview: boolean,
  autoConfirmBelow: number,
): boolean {
  if (!showPreview) return false;
  const conflicts = Array.isArray(preview.conflicts) ? preview.conflicts.length : 0;
  return !(conflicts === 0 && num(preview.totalDeletes) < autoConfirmBelow);
}

interface CompletePayload {
  batchId?: unknown;
  syncPairId?: unknown;
  filesChanged?: unknown;
  provider?: unknown;
  accountName?: unknown;
  fileNames?: unknown;
  action?: unknown;
  conflictCount?: unknown;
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
  // Pair id -> the refusal of its last scan, until the user answers it.
  emptyRootRefusals = $state.raw<Map<string, string>>(new Map());
  // The plan the review dialog shows, until the user answers it.
  review = $state.raw<SyncReview | null>(null);
  uploadSpeedKBps = $state(0);
  downloadSpeedKBps = $state(0);
  // Pair id -> the error of its last run, until a run of the pair succeeds.
  failedPairs = $state.raw<Map<string, string>>(new Map());
  // Pairs whose sides are known to differ: a plan that was not applied, or
  // an undo since their last sync. Cleared by the pair's next completed run.
  pendingPairs = $state.raw<Set<string>>(new Set());
  // Whether a run completed since the page started.
  completedOnce = $state(false);

  // Pairs whose sync this page is planning: scanned, or waiting for the
  // user's answer to the plan, with no batch running yet.
  planningPairs = $state.raw<Set<string>>(new Set());

  isSyncing = $derived(this.activeSyncs.size > 0);
  // Syncing or about to: a second start now would race the one under way.
  isBusy = $derived(this.activeSyncs.size > 0 || this.planningPairs.size > 0);
  // The pairs with a batch running now, each once.
  runningPairIds = $derived(
    new Set([...this.activeSyncs.values()].map((s) => s.syncPairId || s.batchId)),
  );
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

  #answerReview: ((confirmed: boolean) => void) | null = null;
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

  // Scans a pair and, when there is work and the deletion guard held, runs
  // the batch. Answers the scan's preview, or null when the scan failed. A
  // scan refused for a folder that looks unmounted or emptied is kept in
  // emptyRootRefusals for the user to confirm or dismiss; any other failure
  // is shown as a notice. For a manual sync a tripped deletion guard, and the
  // plan when the user asked to see it, wait for the user's answer
  // (`review`); a cancelled plan runs nothing.
  async startSync(
    pairId: string,
    path?: string,
    triggerSource = 'manual',
    confirmEmptyRoot = false,
  ): Promise<SyncPreview | null> {
    this.#setPlanning(pairId, true);
    try {
      return await this.#plan(pairId, path, triggerSource, confirmEmptyRoot);
    } finally {
      this.#setPlanning(pairId, false);
    }
  }

  async #plan(
    pairId: string,
    path: string | undefined,
    triggerSource: string,
    confirmEmptyRoot: boolean,
  ): Promise<SyncPreview | null> {
    const manual = triggerSource === 'manual';
    let preview = await this.#scan(pairId, path, triggerSource, confirmEmptyRoot);
    if (!preview) return null;
    // The number of deletions the user let through the guard: the engine
    // runs no more than that, and a scan that now finds more asks again.
    let confirmedDeletions: number | undefined;
    while (preview.deletionGuardTriggered === true) {
      if (!manual || !(await this.#ask('guard', pairId, preview))) {
        this.#setPending(pairId, true);
        return preview;
      }
      confirmedDeletions = num(preview.totalDeletes);
      const again = await this.#scan(pairId, path, triggerSource, confirmEmptyRoot, confirmedDeletions);
      if (!again) return null;
      preview = again;
    }
    const work = num(preview.totalCreates) + num(preview.totalUpdates) + num(preview.totalDeletes);
    if (work === 0) {
      this.#setPending(pairId, false);
      return preview;
    }
    // A plan of nothing but the deletions just confirmed is not asked twice.
    const onlyConfirmed =
      confirmedDeletions !== undefined && work === num(preview.totalDeletes);
    if (manual && !onlyConfirmed) {
      const { requireDryRunPreview, autoConfirmThreshold } = useSettingsStore().settings;
      if (
        needsReview(preview, requireDryRunPreview, autoConfirmThreshold) &&
        !(await this.#ask('preview', pairId, preview))
      ) {
        this.#setPending(pairId, true);
        return preview;
      }
    }

    const batchId = preview.batchId;
    // In place before the command goes out: progress of the batch may come
    // before its answer.
    const next = new Map(this.activeSyncs);
    next.set(batchId, {
      batchId,
      syncPairId: text(preview.syncPairId),
      completed: 0,
      total: 1,
      currentFile: '',
      startedAt: new Date().toISOString(),
      speed: 0,
    });
    this.activeSyncs = next;

    void notifySyncStarted(this.#label(pairId, pairId));
    try {
      const args: Record<string, unknown> = { batchId };
      if (confirmedDeletions !== undefined) args.confirmDeletions = confirmedDeletions;
      await invokeCommand('sync_execute', args, SCOPE, { timeoutMs: 0 });
    } catch (error) {
      uiLog.error(SCOPE, 'executeSync failed', { batchId, err: errorText(error) });
      if (this.activeSyncs.has(batchId)) {
        const rest = new Map(this.activeSyncs);
        rest.delete(batchId);
        this.#replace(rest);
      }
    }
    return preview;
  }

  async #scan(
    pairId: string,
    path: string | undefined,
    triggerSource: string,
    confirmEmptyRoot: boolean,
    confirmDeletions?: number,
  ): Promise<SyncPreview | null> {
    try {
      const args: Record<string, unknown> = { pairId, triggerSource };
      if (path !== undefined) args.path = path;
      if (confirmEmptyRoot) args.confirmEmptyRoot = true;
      if (confirmDeletions !== undefined) args.confirmDeletions = confirmDeletions;
      // A scan of a large tree can take long: no time-out.
      const preview = await invokeCommand<SyncPreview>('sync_start', args, SCOPE, { timeoutMs: 0 });
      this.#forgetRefusal(pairId);
      return preview;
    } catch (error) {
      const message = errorText(error);
      uiLog.error(SCOPE, 'startSync failed', { pairId, path, triggerSource, err: message });
      if (message.includes(EMPTY_ROOT_REFUSAL)) {
        this.emptyRootRefusals = new Map(this.emptyRootRefusals).set(pairId, message);
      } else {
        const plain = plainError(message, SYNC_FAILED_FALLBACK);
        const error = rawBehind(plain);
        useUiStore().showToast({
          level: 'error',
          title: 'Sync failed',
          detail: `${this.#label(pairId, pairId)} — ${plain.summary}`,
          ...(error === undefined ? {} : { error }),
        });
      }
      return null;
    }
  }

  // Shows the plan and waits for the user's answer. A review still open is
  // answered "cancel" first: only one plan is on screen at a time.
  #ask(kind: SyncReview['kind'], pairId: string, preview: SyncPreview): Promise<boolean> {
    this.answerReview(false);
    return new Promise((resolve) => {
      this.#answerReview = resolve;
      this.review = { kind, pairId, label: this.#label(pairId, pairId), preview };
    });
  }

  // The review dialog's Confirm / "Delete anyway" (true) or Cancel (false).
  answerReview(confirmed: boolean): void {
    const answer = this.#answerReview;
    this.#answerReview = null;
    this.review = null;
    answer?.(confirmed);
  }

  // The user says the folder is meant to be empty now: the pair is scanned
  // again with that answer, and its deletions run like any other batch.
  confirmEmptyRoot(pairId: string): Promise<SyncPreview | null> {
    this.#forgetRefusal(pairId);
    return this.startSync(pairId, undefined, 'manual', true);
  }

  dismissEmptyRoot(pairId: string): void {
    this.#forgetRefusal(pairId);
  }

  // Files were put back on one side of the pair (an undo): the sides differ
  // until the pair syncs again.
  markPending(pairId: string): void {
    this.#setPending(pairId, true);
  }

  #setPending(pairId: string, pending: boolean): void {
    if (!pairId || this.pendingPairs.has(pairId) === pending) return;
    const next = new Set(this.pendingPairs);
    if (pending) next.add(pairId);
    else next.delete(pairId);
    this.pendingPairs = next;
    void this.#tellPending(next);
  }

  // The tray shows the same status as the window even while the window is
  // closed, and only the page knows which pairs wait: the native side hears
  // the whole set on each change.
  async #tellPending(pairIds: ReadonlySet<string>): Promise<void> {
    try {
      await invokeCommand('sync_set_pending_pairs', { pairIds: [...pairIds] }, SCOPE);
    } catch (error) {
      uiLog.warn(SCOPE, 'Failed to tell the tray which pairs wait', errorText(error));
    }
  }

  #setPlanning(pairId: string, planning: boolean): void {
    if (!pairId || this.planningPairs.has(pairId) === planning) return;
    const next = new Set(this.planningPairs);
    if (planning) next.add(pairId);
    else next.delete(pairId);
    this.planningPairs = next;
  }

  #setFailed(pairId: string, error: string | null): void {
    if (!pairId || (error === null && !this.failedPairs.has(pairId))) return;
    const next = new Map(this.failedPairs);
    if (error === null) next.delete(pairId);
    else next.set(pairId, error);
    this.failedPairs = next;
  }

  #forgetRefusal(pairId: string): void {
    if (!this.emptyRootRefusals.has(pairId)) return;
    const rest = new Map(this.emptyRootRefusals);
    rest.delete(pairId);
    this.emptyRootRefusals = rest;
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
      ['sync:complete', (p) => this.#onComplete(p as CompletePayload)],
      ['sync:error', (p) => this.#onError(p as { batchId?: unknown; syncPairId?: unknown; error?: unknown })],
      ['activity:changed', (p) => this.#onActivity(p as { source?: unknown; syncPairId?: unknown })],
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
    this.answerReview(false);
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

  // The pair's local folder name, else the fallback (a pair or batch id).
  #label(pairId: string, fallback: string): string {
    const pair = pairId ? useSyncPairsStore().pairs.find((p) => p.id === pairId) : undefined;
    return pair?.localPath ? labelFromPath(pair.localPath) : fallback;
  }

  // The account of a pair; null when the page does not know the pair.
  #accountOf(pairId: string): string | null {
    if (!pairId) return null;
    return useSyncPairsStore().pairs.find((p) => p.id === pairId)?.accountId ?? null;
  }

  // Removes a finished batch; answers the label of its notice.
  #finish(batchId: string): string {
    const entry = this.activeSyncs.get(batchId);
    const pairId = entry?.syncPairId ?? '';
    const label = this.#label(pairId, pairId || batchId);
    const next = new Map(this.activeSyncs);
    next.delete(batchId);
    this.#replace(next);
    return label;
  }

  #onComplete(payload: CompletePayload): void {
    const batchId = text(payload?.batchId);
    const pairId = text(payload?.syncPairId) || (this.activeSyncs.get(batchId)?.syncPairId ?? '');
    const label = this.#finish(batchId);
    this.completedOnce = true;
    this.#setFailed(pairId, null);
    this.#setPending(pairId, false);
    useAccountsStore().noteSyncCompleted(this.#accountOf(pairId), new Date().toISOString());
    const conflicts = num(payload?.conflictCount);
    if (conflicts > 0) {
      const noun = conflicts === 1 ? 'file needs resolution' : 'files need resolution';
      void notifySyncConflict(label, `${conflicts} ${noun}`, 'inapp');
      return;
    }
    const filesChanged = num(payload?.filesChanged);
    const summary: CompletionSummary = {
      totalFiles: filesChanged,
      action: text(payload?.action) || 'synced',
    };
    const provider = text(payload?.provider);
    const accountName = text(payload?.accountName);
    if (provider) summary.provider = provider;
    if (accountName) summary.accountName = accountName;
    if (Array.isArray(payload?.fileNames) && payload.fileNames.length > 0) {
      summary.fileNames = payload.fileNames.map((n) => String(n));
    }
    if (!summary.provider || !summary.accountName) {
      const pair = useSyncPairsStore().pairs.find((p) => p.id === pairId);
      const account = pair
        ? useAccountsStore().accounts.find((a) => a.id === pair.accountId)
        : undefined;
      if (account) {
        summary.provider ??= account.provider;
        summary.accountName ??= account.name;
      }
    }
    void notifySyncComplete(label, filesChanged, summary);
  }

  // An automatic run that succeeds with nothing to do completes no batch:
  // this is the only word that its pair no longer fails.
  #onActivity(payload: { source?: unknown; syncPairId?: unknown }): void {
    if (text(payload?.source) === AUTO_SYNC_RECOVERED) this.#setFailed(text(payload?.syncPairId), null);
  }

  // An automatic run that failed before it had a batch names only its pair.
  #onError(payload: { batchId?: unknown; syncPairId?: unknown; error?: unknown }): void {
    uiLog.error(SCOPE, 'sync:error event', payload);
    const batchId = text(payload?.batchId);
    const pairId = text(payload?.syncPairId) || (this.activeSyncs.get(batchId)?.syncPairId ?? '');
    // A run refused before it began (the pair already syncing elsewhere, or
    // syncing paused) says nothing about the pair's state.
    const error = text(payload?.error);
    if (!/already syncing|^Sync is paused$/i.test(error)) this.#setFailed(pairId, error);
    const label = batchId || !pairId ? this.#finish(batchId) : this.#label(pairId, pairId);
    void notifySyncFailed(label, text(payload?.error));
  }
}

export const useSyncStore = defineStore('sync', () => new SyncStore());
