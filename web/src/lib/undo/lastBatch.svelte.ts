// The most recent sync batch that completed since the program started, which
// the undo panel offers to reverse. It follows the native `sync:complete`
// event from start-up on, whichever way the batch was started.
import { errorText, invokeCommand, listenEvent, uiLog } from '../bridge';
import type { Unlisten } from '../bridge';
import type { ActivityEvent } from '../activity/types';
import { defineStore } from '../../stores/registry';

const SCOPE = 'undo-panel';

// How far back the summary entry of a just-completed batch is looked for.
export const BATCH_SUMMARY_LOOKUP_LIMIT = 100;

export interface BatchSummary {
  batchId: string;
  // The batch's pair, when known: an undo leaves its sides different.
  syncPairId?: string | null;
  timestamp: string;
  addedCount: number;
  deletedCount: number;
  modifiedCount: number;
}

interface SideCounts {
  created: number;
  updated: number;
  deleted: number;
}

function side(detail: string, name: 'Local' | 'Remote'): SideCounts | null {
  const m = new RegExp(
    `${name} side:\\s*\\+(\\d+)\\s*created\\s*,\\s*~(\\d+)\\s*updated\\s*,\\s*-(\\d+)\\s*deleted`,
    'i',
  ).exec(detail);
  return m ? { created: +m[1], updated: +m[2], deleted: +m[3] } : null;
}

// The counts of a batch from its "Sync Applied" summary entry, the only place
// the native side writes them; zeros when the entry is not there.
export function summaryFromEntries(
  batchId: string,
  entries: readonly ActivityEvent[],
  fallbackTime: string,
): BatchSummary {
  const entry = entries.find(
    (e) => e.relatedBatchId === batchId && e.title.toLowerCase().includes('sync applied'),
  );
  const local = entry?.detail ? side(entry.detail, 'Local') : null;
  const remote = entry?.detail ? side(entry.detail, 'Remote') : null;
  return {
    batchId,
    syncPairId: entry?.syncPairId ?? null,
    timestamp: entry?.timestamp ?? fallbackTime,
    addedCount: (local?.created ?? 0) + (remote?.created ?? 0),
    deletedCount: (local?.deleted ?? 0) + (remote?.deleted ?? 0),
    modifiedCount: (local?.updated ?? 0) + (remote?.updated ?? 0),
  };
}

export class LastSyncBatch {
  batch = $state<BatchSummary | null>(null);
  #unlisten: Unlisten | null = null;
  #starting = false;
  // Completions are numbered so a slow lookup cannot overwrite a later batch.
  #sequence = 0;

  async start(): Promise<void> {
    if (this.#unlisten || this.#starting) return;
    this.#starting = true;
    try {
      this.#unlisten = await listenEvent('sync:complete', (p) => void this.#onComplete(p), SCOPE);
    } catch (error) {
      uiLog.warn(SCOPE, "Failed to listen for 'sync:complete'", error);
    } finally {
      this.#starting = false;
    }
  }

  stop(): void {
    this.#unlisten?.();
    this.#unlisten = null;
  }

  async #onComplete(payload: unknown): Promise<void> {
    const { batchId, syncPairId } = (payload ?? {}) as { batchId?: unknown; syncPairId?: unknown };
    if (typeof batchId !== 'string' || batchId === '') return;
    const sequence = ++this.#sequence;
    const completedAt = new Date().toISOString();
    let entries: ActivityEvent[] = [];
    try {
      const page = await invokeCommand<unknown>(
        'logs_query',
        { limit: BATCH_SUMMARY_LOOKUP_LIMIT, offset: 0 },
        SCOPE,
      );
      if (Array.isArray(page)) entries = page as ActivityEvent[];
    } catch (error) {
      uiLog.warn(SCOPE, 'Could not read the batch summary', errorText(error));
    }
    if (sequence !== this.#sequence) return;
    const summary = summaryFromEntries(batchId, entries, completedAt);
    if (typeof syncPairId === 'string' && syncPairId !== '') summary.syncPairId = syncPairId;
    this.batch = summary;
  }
}

export const useLastSyncBatch = defineStore('lastSyncBatch', () => new LastSyncBatch());
