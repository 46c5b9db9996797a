// Failures the native side reports, in the built page: plain words where the
// user looks, the text as the native side wrote it only under "Details".
import { afterAll, beforeAll, expect, it } from 'vitest';
import { artefact, Harness } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const WORK = {
  id: 'a1',
  name: 'Work',
  provider: 'sftp',
  rcloneRemoteName: 'work',
  status: 'idle',
  lastSyncAt: null,
  createdAt: '2026-01-01T00:00:00Z',
};

it('words an activity entry of a failed scan and keeps its text under Details', async () => {
  const raw = 'Diff error: IO error: /home/u/Docs/tax: Permission denied (os error 13)';
  const opened = await harness.open({
    seed: {
      accounts: [WORK],
      activity: [
        {
          id: 'e1',
          timestamp: '2026-03-01T12:00:00Z',
          level: 'error',
          category: 'sync',
          accountId: 'a1',
          syncPairId: 'p1',
          title: 'Sync scan failed',
          detail: raw,
          relatedBatchId: null,
        },
      ],
    },
  });
  const { page } = opened;
  await page.getByRole('button', { name: 'Show activity' }).click();
  const entry = page.locator('.activity-feed .activity-item').filter({ hasText: 'Sync scan failed' });
  await entry.getByText('Quorvane is not allowed to use this file or folder.').waitFor();
  expect(await page.getByText(raw).count()).toBe(0);
  await entry.getByRole('button', { name: 'Details' }).click();
  await entry.getByText(raw).waitFor();
  await page.screenshot({ path: artefact('error-words-activity.png') });
  expect(opened.problems).toEqual([]);
  await opened.close();
});

it('says the folders could not be loaded, and why under Details', async () => {
  const raw =
    "rclone error: Connection error: Couldn't connect to server: Failed to connect to 127.0.0.1 port 5572 after 0 ms: Connection refused";
  const opened = await harness.open({
    seed: { accounts: [WORK] },
    setup: `window.__qvFake.fail('sync_folder_tree', ${JSON.stringify(raw)}, 1);`,
  });
  const { page } = opened;
  await page.getByRole('button', { name: 'Work', exact: true }).click();
  const alert = page.getByRole('alert').filter({ hasText: 'Could not load folders.' });
  await alert.getByText("Quorvane's sync worker did not answer. Try again in a moment.").waitFor();
  expect(await page.getByText(raw).count()).toBe(0);
  await alert.getByRole('button', { name: 'Details' }).click();
  await alert.getByText(raw).waitFor();
  await page.screenshot({ path: artefact('error-words-folders.png') });
  // The page's own log of the failure is the only console error.
  expect(opened.problems).toHaveLength(2);
  for (const line of opened.problems) expect(line).toContain('Connection refused');
  await opened.close();
});
