// The folder tree over the fake native side: expanding,
// leaving a folder out of its enclosing pair and taking it back, and the
// ignore marks.
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import FolderTree from '../../src/components/folderTree/FolderTree.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { useAccountsStore } from '../../src/stores/accounts.svelte';
import { useSettingsStore } from '../../src/stores/settings.svelte';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { useUiStore } from '../../src/stores/ui.svelte';
import { FakeBackend, type FakeSeed } from '../fake-backend/backend';
import { drain } from '../support/drain';

const ACCOUNT = {
  id: 'a1',
  name: 'Work',
  provider: 'dropbox',
  rcloneRemoteName: 'work',
  status: 'idle',
  lastSyncAt: null,
  createdAt: '2026-01-01T00:00:00Z',
};

const docsPair = {
  id: 'p-docs',
  accountId: 'a1',
  localPath: '/home/u/Docs',
  remotePath: 'work:Docs',
  syncMode: 'one_way',
  deletionPolicy: 'add_only',
  changeDetection: 'fast',
  isActive: true,
  maxDeletionGuard: 7,
  conflictResolution: 'manual',
  versioningEnabled: true,
  versioningMaxVersions: 3,
  createdAt: '2026-01-01T00:00:00Z',
  updatedAt: '2026-01-01T00:00:00Z',
};

async function mount(seed: FakeSeed) {
  const backend = new FakeBackend({ accounts: [ACCOUNT], ...seed });
  setTransport(backend);
  const accounts = useAccountsStore();
  await accounts.fetchAccounts();
  accounts.selectAccount('a1');
  render(FolderTree);
  await drain(400);
  return backend;
}


const box = (name: string) => screen.getByRole('checkbox', { name: `Sync ${name}` });

describe('folder tree', () => {
  it('leaves an unticked sub-folder out of its pair and takes it back when ticked', async () => {
    const backend = await mount({
      pairs: [docsPair],
      syncRuns: { remoteFiles: { 'work:Docs/Old': [{ name: 'a.txt', size: 5 }], 'work:Docs': [] } },
    });
    expect(box('Docs').getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Docs' }));
    await drain(200);
    await fireEvent.click(box('Old'));
    await drain(200);
    // No confirmation for a folder synced through its parent.
    expect(screen.queryByRole('dialog')).toBeNull();
    const inner = backend.state.pairs.find((p) => p.remotePath === 'work:Docs/Old');
    expect(inner).toMatchObject({
      accountId: 'a1',
      localPath: '/home/u/Docs/Old',
      isActive: false,
      syncMode: 'one_way',
      deletionPolicy: 'add_only',
      changeDetection: 'fast',
      maxDeletionGuard: 7,
      conflictResolution: 'manual',
      versioningEnabled: true,
      versioningMaxVersions: 3,
    });
    expect(box('Old').getAttribute('aria-checked')).toBe('false');
    expect(box('Docs').getAttribute('aria-checked')).toBe('mixed');

    // Ticking it again removes the inactive pair: the parent covers it.
    await fireEvent.click(box('Old'));
    await drain(200);
    expect(backend.state.pairs.map((p) => p.id)).toEqual(['p-docs']);
    expect(box('Old').getAttribute('aria-checked')).toBe('true');
  });

  it('asks before stopping an inner pair and then switches it off', async () => {
    const backend = await mount({
      pairs: [
        docsPair,
        { ...docsPair, id: 'p-tax', remotePath: 'work:Docs/Tax', localPath: '/srv/tax', syncMode: 'bidirectional' },
      ],
      syncRuns: { remoteFiles: { 'work:Docs/Tax': [], 'work:Docs': [] } },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Docs' }));
    await drain(200);
    expect(screen.getByRole('button', { name: 'Custom Sync Settings' })).toBeTruthy();
    await fireEvent.click(box('Tax'));
    await drain();
    const dialog = screen.getByRole('dialog', { name: 'Stop syncing this folder?' });
    expect(dialog.textContent).toContain('Local files will be kept.');
    await fireEvent.click(screen.getByRole('button', { name: 'Stop Syncing' }));
    await drain(200);
    expect(backend.state.pairs.find((p) => p.id === 'p-tax')?.isActive).toBe(false);
    expect(box('Tax').getAttribute('aria-checked')).toBe('false');
  });

  it('marks what the built-in rules leave out and sends nothing for it', async () => {
    const backend = await mount({
      pairs: [docsPair],
      syncRuns: {
        remoteFiles: {
          'work:Docs': [{ name: 'x.pyc', size: 3 }],
          'work:Docs/node_modules': [{ name: 'i.js', size: 3 }],
        },
      },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Docs' }));
    await drain(200);
    expect(box('node_modules').hasAttribute('disabled')).toBe(false);
    expect((box('x.pyc') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getAllByRole('img', { name: 'Ignored' })).toHaveLength(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Expand node_modules' }));
    await drain(200);
    expect((box('i.js') as HTMLButtonElement).disabled).toBe(true);
    const calls = backend.calls.length;
    await fireEvent.click(box('i.js'));
    await drain();
    expect(backend.calls.length).toBe(calls);
  });

  it('lists the root again after a sync completes, keeping the old entries on failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const backend = await mount({ syncRuns: { remoteFiles: { 'work:A': [] } } });
    backend.state.syncRuns.remoteFiles['work:B'] = [];
    backend.emit('sync:complete', { batchId: 'b1' });
    await drain(200);
    expect(box('B')).toBeTruthy();
    backend.fail('sync_folder_tree', 'rclone is not running', 1);
    backend.emit('sync:complete', { batchId: 'b2' });
    await drain(200);
    expect(box('B')).toBeTruthy();
    expect(useUiStore().toasts.at(-1)).toMatchObject({
      level: 'error',
      title: "Couldn't refresh folder tree",
    });
  });

  it('syncs the active pairs one after another, and offers resuming while paused', async () => {
    const backend = await mount({
      pairs: [
        docsPair,
        { ...docsPair, id: 'p-off', remotePath: 'work:Off', localPath: '/home/u/Off', isActive: false },
        { ...docsPair, id: 'p-pics', remotePath: 'work:Pics', localPath: '/home/u/Pics' },
      ],
      syncRuns: { remoteFiles: { 'work:Docs': [], 'work:Pics': [], 'work:Off': [] } },
    });
    backend.delay('sync_start', 50);
    vi.useFakeTimers();
    try {
      await fireEvent.click(screen.getByRole('button', { name: 'Sync Now' }));
      await drain();
      const starts = () => backend.calls.filter((c) => c.command === 'sync_start').map((c) => c.args);
      expect(starts()).toEqual([{ pairId: 'p-docs', triggerSource: 'manual' }]);
      await vi.advanceTimersByTimeAsync(50);
      await drain();
      expect(starts().map((a) => a.pairId)).toEqual(['p-docs', 'p-pics']);
    } finally {
      vi.useRealTimers();
    }

    await useSyncStore().pauseAll();
    await drain();
    expect(screen.getByRole('button', { name: 'Sync Now' }).hasAttribute('disabled')).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Resume Sync' }));
    await drain();
    expect(useSyncStore().globalPaused).toBe(false);
    expect(screen.queryByRole('button', { name: 'Pause Sync' })).toBeNull();
  });

  // A decided conflict starts the pair's sync from elsewhere on the page: a
  // click on Sync Now during that scan would otherwise be swallowed once the
  // batch begins.
  it('is busy from the moment a sync of a pair is being planned, wherever it was started', async () => {
    const backend = await mount({ pairs: [docsPair], syncRuns: { remoteFiles: { 'work:Docs': [] } } });
    const syncNow = () => screen.getByRole('button', { name: 'Sync Now' });
    backend.delay('sync_start', 50);
    vi.useFakeTimers();
    try {
      const started = useSyncStore().startSync('p-docs');
      await drain();
      expect(syncNow().hasAttribute('disabled')).toBe(true);
      await vi.advanceTimersByTimeAsync(50);
      await started;
      await drain();
    } finally {
      vi.useRealTimers();
    }
    expect(syncNow().hasAttribute('disabled')).toBe(false);
  });

  it('rebuilds the ignore marks a moment after the rules change', async () => {
    await mount({ syncRuns: { remoteFiles: { 'work:': [{ name: 'a.log', size: 1 }, { name: 'b.txt', size: 1 }] } } });
    const disabled = (n: string) => (box(n) as HTMLButtonElement).disabled;
    expect([disabled('a.log'), disabled('b.txt')]).toEqual([true, false]);
    vi.useFakeTimers();
    try {
      useSettingsStore().settings.syncIgnorePatterns = '*.txt';
      await drain();
      vi.advanceTimersByTime(299);
      await drain();
      expect([disabled('a.log'), disabled('b.txt')]).toEqual([true, false]);
      vi.advanceTimersByTime(1);
      await drain();
      expect([disabled('a.log'), disabled('b.txt')]).toEqual([false, true]);
      // Rules off: nothing marked; a blank text is the built-in list again.
      useSettingsStore().settings.syncIgnorePatterns = '  ';
      await drain();
      vi.advanceTimersByTime(300);
      await drain();
      expect([disabled('a.log'), disabled('b.txt')]).toEqual([true, false]);
      useSettingsStore().settings.syncIgnoreEnabled = false;
      await drain();
      vi.advanceTimersByTime(300);
      await drain();
      expect([disabled('a.log'), disabled('b.txt')]).toEqual([false, false]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('opens cloud and local locations and says when it cannot', async () => {
    const backend = await mount({
      pairs: [docsPair],
      // The pair's folder holds files; "Sub dir" has not come down yet.
      locations: { existing: ['/home/u/Docs', '/home/u/Docs/a.txt'] },
      syncRuns: { remoteFiles: { 'work:Docs/Sub dir': [], 'work:Other': [] } },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Docs' }));
    await drain(200);
    const actions = (path: string, label: string) =>
      document.querySelector(`[data-path="${path}"] [aria-label="${label}"]`) as HTMLButtonElement;
    await fireEvent.click(actions('Docs/Sub dir', 'Open remote path'));
    await drain();
    expect(backend.state.preferences.opened).toEqual(['https://www.dropbox.com/home/Docs/Sub%20dir']);
    // The pair's own folder opens as a folder; a folder not there yet opens
    // the nearest one above it that is.
    await fireEvent.click(actions('Docs', 'Open local path'));
    await fireEvent.click(actions('Docs/Sub dir', 'Open local path'));
    await drain();
    expect(backend.state.locations.opened).toEqual([
      { how: 'path', target: '/home/u/Docs' },
      { how: 'path', target: '/home/u/Docs' },
    ]);
    expect(useUiStore().toasts).toEqual([]);

    // With the pair's folder gone nothing is opened, and the toast says so.
    backend.state.locations.existing = [];
    await fireEvent.click(actions('Docs', 'Open local path'));
    await drain();
    expect(useUiStore().toasts.at(-1)).toMatchObject({
      level: 'error',
      title: 'Could not open local path',
      detail: 'The folder is not on this device yet.',
    });
    // When the desktop cannot open folders, that is what the toast says.
    backend.state.locations.existing = ['/home/u/Docs'];
    backend.fail('opener_open_local', 'No application is registered as handling this file', 1);
    await fireEvent.click(actions('Docs', 'Open local path'));
    await drain();
    expect(useUiStore().toasts.at(-1)).toMatchObject({
      detail: 'No application on this desktop could open the folder.',
    });

    expect(actions('Other', 'Open local path')).toBeNull();
    backend.fail('opener_open_url', 'No default browser', 1);
    await fireEvent.click(actions('Other', 'Open remote path'));
    await drain();
    expect(useUiStore().toasts.at(-1)).toMatchObject({
      title: 'Could not open remote path',
      detail: 'Check your account session and try again.',
    });
  });

  it('offers no web view of a remote that has none', async () => {
    await mount({
      accounts: [{ ...ACCOUNT, provider: 'sftp' }],
      pairs: [docsPair],
      syncRuns: { remoteFiles: { 'work:Docs/Sub dir': [], 'work:Other': [] } },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Docs' }));
    await drain(200);
    expect(document.querySelector('[aria-label="Open remote path"]')).toBeNull();
    expect(document.querySelector('[data-path="Docs"] [aria-label="Open local path"]')).toBeTruthy();
  });

  it('gives an entry synced through its parent its own settings on demand', async () => {
    const backend = await mount({
      pairs: [docsPair],
      syncRuns: { remoteFiles: { 'work:Docs/Letters': [], 'work:Loose': [] } },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Expand Docs' }));
    await drain(200);
    const settingsOf = (path: string) =>
      document.querySelector(`[data-path="${path}"] [aria-label$="Sync Settings"]`) as HTMLButtonElement;
    await fireEvent.click(settingsOf('Docs/Letters'));
    await drain(200);
    expect(screen.getByRole('dialog', { name: 'Sync Settings — Docs/Letters' })).toBeTruthy();
    const own = backend.state.pairs.find((p) => p.remotePath === 'work:Docs/Letters');
    expect(own).toMatchObject({ isActive: true, localPath: '/home/u/Docs/Letters', syncMode: 'one_way' });
    expect(settingsOf('Docs/Letters').getAttribute('aria-label')).toBe('Sync Settings');
    await fireEvent.click(screen.getByRole('button', { name: 'Bidirectional' }));
    await drain(200);
    expect(settingsOf('Docs/Letters').getAttribute('aria-label')).toBe('Custom Sync Settings');
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await drain();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  // Map & Sync runs the new pair's first sync the way Sync Now does: the plan
  // waits for the user when the preferences ask for it.
  it.each([
    { preview: 'true', below: '0', deletes: [], asks: true },
    { preview: 'true', below: '2', deletes: ['old.txt'], asks: false },
    { preview: 'true', below: '1', deletes: ['old.txt'], asks: true },
    { preview: 'false', below: '0', deletes: ['old.txt'], asks: false },
  ])(
    'Map & Sync with preview $preview and auto-confirm below $below, $deletes.length deletions: asks $asks',
    async ({ preview, below, deletes, asks }) => {
      const backend = await mount({
        settings: { requireDryRunPreview: preview, autoConfirmThreshold: below },
        syncRuns: {
          remoteFiles: { 'work:Docs': [{ name: 'a.txt', size: 5 }] },
          localFiles: { '/home/u/Docs': deletes },
          deletedRemote: { 'work:Docs': deletes },
        },
      });
      await useSettingsStore().loadSettings();
      await fireEvent.click(box('Docs'));
      await drain();
      const input = screen.getByPlaceholderText('/home/user/sync/folder') as HTMLInputElement;
      await fireEvent.input(input, { target: { value: '/home/u/Docs' } });
      await fireEvent.click(screen.getByRole('button', { name: 'Map & Sync' }));
      await drain(400);

      const [pair] = backend.state.pairs;
      expect(pair).toMatchObject({ localPath: '/home/u/Docs', remotePath: 'work:Docs', isActive: true });
      const executed = () => backend.calls.some((c) => c.command === 'sync_execute');
      const sync = useSyncStore();
      if (!asks) {
        expect(sync.review).toBeNull();
        expect(executed()).toBe(true);
        return;
      }
      expect(sync.review).toMatchObject({ kind: 'preview', pairId: pair.id });
      expect(executed()).toBe(false);
      // Cancelled: nothing runs, the folder stays mapped with its changes waiting.
      sync.answerReview(false);
      await drain(200);
      expect(executed()).toBe(false);
      expect(sync.pendingPairs.has(pair.id)).toBe(true);
      expect(box('Docs').getAttribute('aria-checked')).toBe('true');
    },
  );

  it('offers to sync anyway when a scan finds the folder looks unmounted, and sends that answer', async () => {
    const refusal =
      'Diff error: IO error: local folder /home/u/Docs looks unmounted or emptied; nothing was planned';
    const backend = await mount({
      pairs: [docsPair],
      syncRuns: { remoteFiles: { 'work:Docs': [{ name: 'a.txt', size: 5 }] } },
    });
    backend.fail('sync_start', refusal, 2);
    useSettingsStore().settings.requireDryRunPreview = false;

    await fireEvent.click(screen.getByRole('button', { name: 'Sync Now' }));
    await drain(200);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain(
      'The folder /home/u/Docs on this computer looks unmounted or emptied, so nothing was synced.',
    );
    expect(alert.textContent).not.toContain('Diff error');
    await fireEvent.click(within(alert).getByRole('button', { name: 'Details' }));
    expect(alert.textContent).toContain(refusal);
    // Dismissed, it asks nothing; the next refused scan brings it back.
    await fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    await drain();
    expect(screen.queryByRole('alert')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Sync Now' }));
    await drain(200);
    expect(screen.getByRole('alert')).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: 'Sync anyway' }));
    await drain(400);
    expect(screen.queryByRole('alert')).toBeNull();
    const scans = backend.calls.filter((c) => c.command === 'sync_start').map((c) => c.args);
    expect(scans).toEqual([
      { pairId: 'p-docs', triggerSource: 'manual' },
      { pairId: 'p-docs', triggerSource: 'manual' },
      { pairId: 'p-docs', triggerSource: 'manual', confirmEmptyRoot: true },
    ]);
    expect(backend.calls.some((c) => c.command === 'sync_execute')).toBe(true);
  });
});
