// The sync pairs as the native side reports them; the only place where the
// page creates, changes and deletes pairs.
import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import { showFailureToast } from '../lib/notices';
import { defineStore } from './registry';

const SCOPE = 'sync-pairs-store';

export interface SyncPair {
  id: string;
  accountId: string;
  localPath: string;
  remotePath: string;
  syncMode: string;
  deletionPolicy: string;
  changeDetection: string;
  isActive: boolean;
  maxDeletionGuard: number;
  conflictResolution: string;
  versioningEnabled: boolean;
  versioningMaxVersions: number;
  performanceProfile?: string | null;
  createdAt: string;
  updatedAt: string;
  [key: string]: unknown;
}

export type NewSyncPair = Omit<SyncPair, 'id' | 'createdAt' | 'updatedAt'>;
export type SyncPairChanges = Partial<Omit<SyncPair, 'id' | 'accountId' | 'createdAt'>>;

export class SyncPairsStore {
  pairs = $state<SyncPair[]>([]);
  pairsByAccount = $derived.by(() => {
    const map = new Map<string, SyncPair[]>();
    for (const pair of this.pairs) {
      const list = map.get(pair.accountId);
      if (list) list.push(pair);
      else map.set(pair.accountId, [pair]);
    }
    return map;
  });

  async fetchPairs(accountId?: string): Promise<void> {
    try {
      const list = await invokeCommand<SyncPair[]>(
        'sync_pair_list',
        { accountId: accountId ?? null },
        SCOPE,
      );
      if (Array.isArray(list)) this.pairs = list;
    } catch (error) {
      uiLog.error(SCOPE, 'fetchPairs failed', errorText(error));
    }
  }

  async createPair(fields: NewSyncPair): Promise<SyncPair | null> {
    const now = new Date().toISOString();
    const pair = { ...fields, id: crypto.randomUUID(), createdAt: now, updatedAt: now };
    try {
      const stored = await invokeCommand<SyncPair>('sync_pair_create', { pair }, SCOPE);
      this.pairs = [...this.pairs, stored];
      return stored;
    } catch (error) {
      uiLog.error(SCOPE, 'createPair failed', errorText(error));
      showFailureToast('Sync pair not saved', errorText(error), 'The folder setting could not be saved.');
      return null;
    }
  }

  // Shows the change at once; a refused change puts the old record back and
  // says why (new folders are refused while the pair syncs).
  async updatePair(id: string, updates: SyncPairChanges): Promise<void> {
    const previous = this.pairs.find((p) => p.id === id);
    if (!previous) return;
    const old = $state.snapshot(previous) as SyncPair;
    this.#put(id, { ...old, ...updates, updatedAt: new Date().toISOString() });
    try {
      await invokeCommand('sync_pair_update', { id, updates }, SCOPE);
    } catch (error) {
      uiLog.error(SCOPE, 'updatePair failed', { id, updates, err: errorText(error) });
      this.#put(id, old);
      showFailureToast('Sync pair not changed', errorText(error), 'The change could not be saved.');
    }
  }

  async removePair(id: string): Promise<void> {
    try {
      await invokeCommand('sync_pair_delete', { id }, SCOPE);
      this.pairs = this.pairs.filter((p) => p.id !== id);
    } catch (error) {
      uiLog.error(SCOPE, 'removePair failed', errorText(error));
    }
  }

  clearPairsForAccount(accountId: string): void {
    this.pairs = this.pairs.filter((p) => p.accountId !== accountId);
  }

  #put(id: string, record: SyncPair): void {
    this.pairs = this.pairs.map((p) => (p.id === id ? record : p));
  }
}

export const useSyncPairsStore = defineStore('syncPairs', () => new SyncPairsStore());
