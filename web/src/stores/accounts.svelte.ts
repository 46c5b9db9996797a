// The connected cloud accounts and the selected one. The only place where
// the page sends the account commands; the list is kept in step by the
// page's own actions, not by native events.
import { errorText, invokeCommand, uiLog } from '../lib/bridge';
import { deriveRemoteName } from '../lib/accounts/remoteName';
import { showFailureToast } from '../lib/notices';
import { defineStore } from './registry';
import { useSyncPairsStore } from './syncPairs.svelte';

const SCOPE = 'accounts-store';

export interface Account {
  id: string;
  name: string;
  provider: string;
  rcloneRemoteName: string;
  status: string;
  lastSyncAt: string | null;
  createdAt: string;
}

// rclone's configuration file as start-up found it, when it could not be
// made ready: `unreadable` when rclone itself cannot load it; `detail` is the
// native side's text as it was.
export interface RcloneConfigProblem {
  path: string;
  unreadable: boolean;
  detail: string;
}

export class AccountsStore {
  accounts = $state<Account[]>([]);
  selectedAccountId = $state<string | null>(null);
  selectedAccount = $derived(this.accounts.find((a) => a.id === this.selectedAccountId) ?? null);
  // Providers in the order of their first account, each with its accounts.
  accountsByProvider = $derived.by(() => {
    const groups = new Map<string, Account[]>();
    for (const account of this.accounts) {
      const list = groups.get(account.provider);
      if (list) list.push(account);
      else groups.set(account.provider, [account]);
    }
    return groups;
  });

  // Providers the installed rclone has no backend for; their cards are
  // offered disabled. Unknown (empty) until the worker answered.
  unsupportedProviders = $state.raw<ReadonlySet<string>>(new Set());

  async fetchProviderSupport(): Promise<void> {
    try {
      const list = await invokeCommand<string[]>('account_unsupported_providers', {}, SCOPE);
      this.unsupportedProviders = new Set(Array.isArray(list) ? list : []);
    } catch (error) {
      // The add itself still says plainly when a backend is missing.
      uiLog.warn(SCOPE, 'fetchProviderSupport failed', errorText(error));
    }
  }

  // Null while none is known; the native side finds it once, at start.
  configProblem = $state<RcloneConfigProblem | null>(null);

  async fetchConfigProblem(): Promise<void> {
    try {
      const problem = await invokeCommand<RcloneConfigProblem | null>(
        'account_config_problem',
        {},
        SCOPE,
      );
      this.configProblem = problem ?? null;
    } catch (error) {
      // The accounts list and the add itself still work or fail on their own.
      uiLog.warn(SCOPE, 'fetchConfigProblem failed', errorText(error));
    }
  }

  selectAccount(id: string | null): void {
    this.selectedAccountId = id;
  }

  // Whether the list is known: an empty list may only say "no accounts" once
  // a load succeeded. Starts 'loading': nothing is known before the first one.
  loadState = $state<'loading' | 'loaded' | 'failed'>('loading');
  #loads = 0;

  // Loads started together (the sidebar and the dashboard) settle on the
  // answer of the last one.
  async fetchAccounts(): Promise<void> {
    const mine = ++this.#loads;
    if (this.loadState !== 'loaded') this.loadState = 'loading';
    try {
      const list = await invokeCommand<Account[]>('account_list', {}, SCOPE);
      if (mine !== this.#loads) return;
      if (Array.isArray(list)) this.accounts = list;
      this.loadState = 'loaded';
    } catch (error) {
      uiLog.error(SCOPE, 'fetchAccounts failed', errorText(error));
      if (mine !== this.#loads) return;
      // A list shown before stays; only an unknown list is a failure.
      if (this.loadState !== 'loaded') this.loadState = 'failed';
    }
  }

  // Raises on failure: the add-account dialog shows the error. No time-out,
  // since a browser sign-in may take minutes.
  async addAccount(
    provider: string,
    name: string,
    providerParams: Record<string, string> | null = null,
  ): Promise<Account> {
    try {
      const account = await invokeCommand<Account>(
        'account_add',
        { provider, name, rcloneRemoteName: deriveRemoteName(name), providerParams },
        SCOPE,
        { timeoutMs: 0 },
      );
      this.accounts = [...this.accounts, account];
      return account;
    } catch (error) {
      uiLog.error(SCOPE, 'addAccount failed', errorText(error));
      throw error;
    }
  }

  // The page forgets the account and its pairs only once the native side has.
  async removeAccount(id: string): Promise<void> {
    try {
      await invokeCommand('account_remove', { id }, SCOPE);
      useSyncPairsStore().clearPairsForAccount(id);
      this.accounts = this.accounts.filter((a) => a.id !== id);
      if (this.selectedAccountId === id) this.selectedAccountId = null;
    } catch (error) {
      uiLog.error(SCOPE, 'removeAccount failed', errorText(error));
      showFailureToast('Account not removed', errorText(error), 'The account could not be removed.');
    }
  }

  async renameAccount(id: string, newName: string): Promise<void> {
    try {
      await invokeCommand('account_rename', { id, newName }, SCOPE);
      this.#patch(id, { name: newName });
    } catch (error) {
      uiLog.error(SCOPE, 'renameAccount failed', errorText(error));
    }
  }

  async pauseAccount(id: string): Promise<void> {
    try {
      await invokeCommand('account_pause', { id }, SCOPE);
      this.#patch(id, { status: 'paused' });
    } catch (error) {
      uiLog.error(SCOPE, 'pauseAccount failed', errorText(error));
    }
  }

  async resumeAccount(id: string): Promise<void> {
    try {
      await invokeCommand('account_resume', { id }, SCOPE);
      this.#patch(id, { status: 'idle' });
    } catch (error) {
      uiLog.error(SCOPE, 'resumeAccount failed', errorText(error));
    }
  }

  // A run of one of the account's pairs completed: its last sync time moves
  // on at once. A run of a pair the page does not know reloads the list,
  // which holds the time the native side stored.
  noteSyncCompleted(accountId: string | null, at: string): void {
    if (accountId === null || !this.accounts.some((a) => a.id === accountId)) {
      void this.fetchAccounts();
      return;
    }
    this.#patch(accountId, { lastSyncAt: at });
  }

  // Changes only the page's records; the native side keeps its own states.
  setGlobalPauseState(paused: boolean): void {
    this.accounts = this.accounts.map((account) => {
      if (paused && (account.status === 'idle' || account.status === 'syncing')) {
        return { ...account, status: 'paused' };
      }
      if (!paused && account.status === 'paused') return { ...account, status: 'idle' };
      return account;
    });
  }

  #patch(id: string, change: Partial<Account>): void {
    this.accounts = this.accounts.map((a) => (a.id === id ? { ...a, ...change } : a));
  }
}

export const useAccountsStore = defineStore('accounts', () => new AccountsStore());
