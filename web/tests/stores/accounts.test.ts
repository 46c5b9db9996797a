import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { useAccountsStore, type Account } from '../../src/stores/accounts.svelte';
import { useSyncPairsStore } from '../../src/stores/syncPairs.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeBackend, type FakePair } from '../fake-backend/backend';

const account = (id: string, name: string, provider: string, status = 'idle'): Account => ({
  id,
  name,
  provider,
  rcloneRemoteName: name.toLowerCase(),
  status,
  lastSyncAt: null,
  createdAt: '2026-01-01T00:00:00Z',
});

const pairOf = (id: string, accountId: string): FakePair => ({
  id,
  accountId,
  localPath: `/l/${id}`,
  remotePath: `r:${id}`,
});

let backend: FakeBackend;
let logs: LogLine[];

beforeEach(() => {
  logs = captureConsole();
  backend = new FakeBackend({
    accounts: [account('a1', 'Work', 'drive'), account('a2', 'Photos', 'box'), account('a3', 'Home', 'drive')],
    pairs: [pairOf('p1', 'a1'), pairOf('p2', 'a2')],
    ids: ['new-id'],
    now: '2026-02-02T00:00:00Z',
  });
  setTransport(backend);
});

describe('accounts store', () => {
  it('groups accounts by provider in the order of their first account', async () => {
    const store = useAccountsStore();
    await store.fetchAccounts();
    expect([...store.accountsByProvider].map(([p, l]) => [p, l.map((a) => a.id)])).toEqual([
      ['drive', ['a1', 'a3']],
      ['box', ['a2']],
    ]);
  });

  it('adds an account under a derived remote name, without a time-out, and appends it', async () => {
    const store = useAccountsStore();
    await store.fetchAccounts();
    const added = await store.addAccount('sftp', "Mom's Drive", { host: 'h', user: 'u', pass: 'p' });
    expect(backend.calls.at(-1)).toEqual({
      command: 'account_add',
      args: {
        provider: 'sftp',
        name: "Mom's Drive",
        rcloneRemoteName: 'moms-drive',
        providerParams: { host: 'h', user: 'u', pass: 'p' },
      },
    });
    expect(added.id).toBe('new-id');
    expect(store.accounts.map((a) => a.id)).toEqual(['a1', 'a2', 'a3', 'new-id']);
    // Credentials never reach the log.
    expect(JSON.stringify(logs)).not.toContain('"pass"');
  });

  it('passes the failure of an add on to the dialog', async () => {
    backend.fail('account_add', 'Unsupported provider: ftp');
    await expect(useAccountsStore().addAccount('ftp', 'X')).rejects.toBe('Unsupported provider: ftp');
    expect(logs.some((l) => l.message === 'addAccount failed' && l.data === 'Unsupported provider: ftp')).toBe(true);
  });

  it('forgets a removed account, its pairs and its selection only after the native side did', async () => {
    const store = useAccountsStore();
    const pairs = useSyncPairsStore();
    await store.fetchAccounts();
    await pairs.fetchPairs();
    store.selectAccount('a1');
    backend.fail('account_remove', 'database is locked', 1);
    await store.removeAccount('a1');
    expect(store.accounts).toHaveLength(3);
    expect(store.selectedAccountId).toBe('a1');
    await store.removeAccount('a1');
    expect(store.accounts.map((a) => a.id)).toEqual(['a2', 'a3']);
    expect(pairs.pairs.map((p) => p.id)).toEqual(['p2']);
    expect(store.selectedAccountId).toBeNull();
  });

  it('renames, pauses and resumes, and leaves the record alone on failure', async () => {
    const store = useAccountsStore();
    await store.fetchAccounts();
    await store.renameAccount('a1', 'Office');
    await store.pauseAccount('a2');
    expect(store.accounts.map((a) => [a.name, a.status])).toEqual([
      ['Office', 'idle'],
      ['Photos', 'paused'],
      ['Home', 'idle'],
    ]);
    await store.resumeAccount('a2');
    expect(store.accounts[1].status).toBe('idle');
    backend.fail('account_rename', 'Not found: Account a1', 1);
    await store.renameAccount('a1', 'Other');
    expect(store.accounts[0].name).toBe('Office');
    expect(logs.some((l) => l.message === 'renameAccount failed')).toBe(true);
  });
});
