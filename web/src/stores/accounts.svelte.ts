// The connected cloud accounts and the selected one. The frame reads the
// selection (centre view, its hint); the sidebar's actions arrive with the
// account views.
import { defineStore } from './registry';

export interface Account {
  id: string;
  name: string;
  provider: string;
  rcloneRemoteName: string;
  status: string;
  lastSyncAt: string | null;
  createdAt: string;
}

export class AccountsStore {
  accounts = $state<Account[]>([]);
  selectedAccountId = $state<string | null>(null);
  selectedAccount = $derived(this.accounts.find((a) => a.id === this.selectedAccountId) ?? null);

  selectAccount(id: string | null): void {
    this.selectedAccountId = id;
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
}

export const useAccountsStore = defineStore('accounts', () => new AccountsStore());
