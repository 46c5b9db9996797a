// Ticking a cloud folder in the tree and syncing it in the built page: the status bar
// follows the running batch and a toast reports its end.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artefact, Harness } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const MiB = 1024 * 1024;
const squash = (text: string) => text.replace(/\s+/g, ' ').trim();

it('maps a folder, syncs it with progress and reports the end', async () => {
  const opened = await harness.open({
    seed: {
      accounts: [
        { id: 'a1', name: 'Work', provider: 'sftp', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' },
      ],
      settings: { defaultChangeDetection: 'fast', globalMaxDeletionGuard: '20' },
      syncRuns: {
        remoteFiles: { 'work:Docs': [{ name: 'a.txt', size: MiB }, { name: 'b.txt', size: 2 * MiB }], 'work:Photos': [] },
        hold: true,
      },
    },
  });
  const { page } = opened;
  await page.getByRole('button', { name: 'Work', exact: true }).click();
  await page.getByRole('checkbox', { name: 'Sync Docs' }).click();
  const dialog = page.getByRole('dialog', { name: 'Map folder to local directory' });
  await dialog.getByText('Work / Docs').waitFor();
  await dialog.getByPlaceholder('/home/user/sync/folder').fill('  /home/u/Docs ');
  await page.getByRole('button', { name: 'Map & Sync' }).click();
  await dialog.waitFor({ state: 'detached' });

  // Map & Sync shows the first sync's plan before anything runs.
  const review = page.getByRole('dialog', { name: 'Review sync — Docs' });
  await review.getByText('2 new · 0 changed · 0 deleted · 0 conflicts').waitFor();
  expect((await review.getByRole('listitem').allTextContents()).map(squash)).toEqual([
    'a.txt on this computer',
    'b.txt on this computer',
  ]);
  const executions = () =>
    page.evaluate(() => window.__qvFake!.calls.filter((c) => c.command === 'sync_execute').length);
  expect(await executions()).toBe(0);
  await expect
    .poll(() => page.getByRole('checkbox', { name: 'Sync Docs' }).getAttribute('aria-checked'))
    .toBe('true');
  const pair = await page.evaluate(() => window.__qvFake!.state.pairs[0]);
  expect(pair).toMatchObject({
    accountId: 'a1',
    localPath: '/home/u/Docs',
    remotePath: 'work:Docs',
    syncMode: 'bidirectional',
    changeDetection: 'fast',
    maxDeletionGuard: 20,
  });

  // Cancelled, nothing runs and the folder stays mapped; Sync Now asks again.
  await review.getByRole('button', { name: 'Cancel' }).click();
  await review.waitFor({ state: 'detached' });
  expect(await executions()).toBe(0);
  expect(await page.getByRole('checkbox', { name: 'Sync Docs' }).getAttribute('aria-checked')).toBe('true');
  await page.getByRole('button', { name: 'Sync Now' }).click();
  await review.getByRole('button', { name: 'Confirm' }).click();
  const status = page.locator('.status-bar__status');
  await expect.poll(() => status.textContent()).toBe('Syncing... 33%');
  await expect.poll(() => page.locator('.status-bar__speed').textContent()).toContain('↓ 512 KB/s');
  await page.screenshot({ path: artefact('sync-running.png') });

  await page.evaluate(() => window.__qvFake!.releaseBatches());
  const toast = page.getByRole('status').filter({ hasText: 'Work · a.txt, b.txt — downloaded' });
  await toast.waitFor();
  expect(await toast.textContent()).toContain('SFTP');
  await expect.poll(() => status.textContent()).toBe('All synced');
  await page.screenshot({ path: artefact('sync-complete.png') });
  expect(opened.problems).toEqual([]);
  await opened.close();
});

const pairSeed = {
  id: 'p1',
  accountId: 'a1',
  localPath: '/home/u/Docs',
  remotePath: 'work:Docs',
  isActive: true,
  maxDeletionGuard: 2,
  syncMode: 'bidirectional',
};

it('asks before deletions past the guard and says when a sync fails', async () => {
  const opened = await harness.open({
    seed: {
      accounts: [
        { id: 'a1', name: 'Work', provider: 'sftp', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' },
      ],
      pairs: [pairSeed],
      settings: { requireDryRunPreview: 'false' },
      syncRuns: {
        remoteFiles: { 'work:Docs': [{ name: 'keep.txt', size: 10 }] },
        localFiles: { '/home/u/Docs': ['keep.txt', 'x.txt', 'y.txt', 'z.txt'] },
        deletedRemote: { 'work:Docs': ['x.txt', 'y.txt', 'z.txt'] },
      },
    },
  });
  const { page } = opened;
  await page.getByRole('button', { name: 'Work', exact: true }).click();
  const executions = () =>
    page.evaluate(() => window.__qvFake!.calls.filter((c) => c.command === 'sync_execute'));

  // Cancel: nothing runs and the files stay.
  await page.getByRole('button', { name: 'Sync Now' }).click();
  const guard = page.getByRole('dialog', { name: 'Delete 3 files?' });
  await guard.waitFor();
  expect((await guard.getByRole('listitem').allTextContents()).map(squash)).toEqual([
    'x.txt on this computer',
    'y.txt on this computer',
    'z.txt on this computer',
  ]);
  await page.screenshot({ path: artefact('sync-deletion-guard.png') });
  await guard.getByRole('button', { name: 'Cancel' }).click();
  await guard.waitFor({ state: 'detached' });
  expect(await executions()).toEqual([]);

  // Delete anyway: the batch runs with exactly the count shown.
  await page.getByRole('button', { name: 'Sync Now' }).click();
  await guard.getByRole('button', { name: 'Delete anyway' }).click();
  await expect.poll(async () => (await executions()).length).toBe(1);
  expect((await executions())[0].args).toMatchObject({ confirmDeletions: 3 });
  await expect
    .poll(() => page.evaluate(() => window.__qvFake!.state.syncRuns.localFiles['/home/u/Docs']))
    .toEqual(['keep.txt']);

  // A failed scan is a notice in plain words, not silence; the text the
  // native side answered is there under Details.
  const raw = 'Sync pair p1 is already syncing';
  await page.evaluate((text) => window.__qvFake!.fail('sync_start', text, 1), raw);
  await page.getByRole('button', { name: 'Sync Now' }).click();
  const toast = page.getByRole('alert').filter({ hasText: 'Sync failed' });
  await toast.getByText('Docs — This folder is already syncing. Try again when that sync has finished.').waitFor();
  expect(await page.getByText(raw).count()).toBe(0);
  await toast.getByRole('button', { name: 'Details' }).click();
  await toast.getByText(raw).waitFor();
  await page.screenshot({ path: artefact('sync-failed-details.png') });
  // The page's own log of the failure is the only console error.
  expect(opened.problems).toHaveLength(2);
  for (const line of opened.problems) expect(line).toContain(raw);
  await opened.close();
});
