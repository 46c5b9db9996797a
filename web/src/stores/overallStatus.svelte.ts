// The program's status and each account's, derived from the same stores the
// views read: the running batches and the pause (sync), the open conflicts
// (activity), the accounts' states and sync times (accounts) and the pairs
// that tie them together (syncPairs).
import { deriveStatus, type OverallStatus, type StatusInputs } from '../lib/overallStatus';
import { useAccountsStore, type Account } from './accounts.svelte';
import { useActivityStore } from './activity.svelte';
import { defineStore } from './registry';
import { useSyncStore } from './sync.svelte';
import { useSyncPairsStore } from './syncPairs.svelte';

const ACCOUNT_IN_ERROR = new Set(['error', 'auth_required']);

export class OverallStatusStore {
  #accounts = useAccountsStore();
  #activity = useActivityStore();
  #sync = useSyncStore();
  #pairs = useSyncPairsStore();

  // Plain getters over the other stores' state, not deriveds: this store may
  // first be used by a view that goes away again, and a derived made while a
  // view sets up ends with that view.
  get status(): OverallStatus {
    return deriveStatus(this.#inputs(null));
  }

  // One account's status: the same rules over the account's own pairs. An
  // account whose only error is a lapsed sign-in says so.
  forAccount(accountId: string): OverallStatus {
    const status = deriveStatus(this.#inputs(accountId));
    const account = this.#accounts.accounts.find((a) => a.id === accountId);
    if (status.kind === 'errors' && status.count === 1 && account?.status === 'auth_required') {
      return { ...status, text: 'Needs auth' };
    }
    return status;
  }

  #inputs(accountId: string | null): StatusInputs {
    const accountOfPair = new Map(this.#pairs.pairs.map((p) => [p.id, p.accountId]));
    const mine = (pairId: string | undefined) =>
      accountId === null || (pairId !== undefined && accountOfPair.get(pairId) === accountId);
    const count = (ids: Iterable<string>) => {
      let n = 0;
      for (const id of ids) if (mine(id)) n += 1;
      return n;
    };
    const accounts: readonly Account[] =
      accountId === null
        ? this.#accounts.accounts
        : this.#accounts.accounts.filter((a) => a.id === accountId);
    // Failures of pairs the page knows; a pair removed meanwhile is gone
    // with its failure. An account in error because its pair failed is one
    // problem, not two. The tray counts the same way.
    const failed = [...this.#sync.failedPairs.keys()].filter(
      (id) => accountOfPair.has(id) && mine(id),
    );
    const accountsWithFailedPair = new Set(failed.map((id) => accountOfPair.get(id)));
    const accountErrors = accounts.filter(
      (a) => ACCOUNT_IN_ERROR.has(a.status) && !accountsWithFailedPair.has(a.id),
    ).length;
    const conflicts = this.#activity.unresolvedConflicts.filter(
      (c) => accountId === null || mine(c.syncPairId),
    ).length;
    return {
      syncing: count(this.#sync.runningPairIds),
      conflicts,
      errors: accountErrors + failed.length,
      paused: this.#sync.globalPaused || (accountId !== null && accounts[0]?.status === 'paused'),
      pending: count(this.#sync.pendingPairs),
      everSynced:
        accounts.some((a) => a.lastSyncAt) || (accountId === null && this.#sync.completedOnce),
    };
  }
}

export const useOverallStatus = defineStore('overallStatus', () => new OverallStatusStore());
