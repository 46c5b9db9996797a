// Text whose meaning must never be cut (choices in drop-downs, activity
// titles with their counts) and settings tabs that open at their top, in the
// built page at the window's smallest comfortable size.
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { Harness } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const pair = {
  id: 'p1', accountId: 'a1', localPath: '/home/u/Docs', remotePath: 'work:Docs', syncMode: 'bidirectional',
  deletionPolicy: 'archive', changeDetection: 'fast', isActive: true, maxDeletionGuard: 50,
  conflictResolution: 'newest', versioningEnabled: false, versioningMaxVersions: 5,
  createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z',
};
const at = (minutes: number) => new Date(Date.parse('2026-03-01T12:00:00Z') - minutes * 60_000).toISOString();
const sync = (id: string, minutes: number, title: string, batch: string | null) => ({
  id, timestamp: at(minutes), level: 'info', category: 'sync', accountId: 'a1', syncPairId: 'p1',
  title, detail: null, relatedBatchId: batch,
});

// Elements whose text is cut: wider or taller inside than the box shows.
const clipped = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((nodes) =>
    nodes
      .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1)
      .map((n) => n.textContent?.trim()),
  );

it('never cuts a choice or an activity title, and opens each settings tab at its top', async () => {
  const opened = await harness.open({
    viewport: { width: 900, height: 640 },
    seed: {
      accounts: [{ id: 'a1', name: 'Work', provider: 'dropbox', rcloneRemoteName: 'work', status: 'idle', lastSyncAt: null, createdAt: '2026-01-01T00:00:00Z' }],
      pairs: [pair],
      settings: { notificationSyncComplete: 'both', notificationSyncError: 'both' },
      activity: [
        sync('s1', 1, 'Sync complete · ↑0 ↓7 · 0 conflicts · 0 errors', 'b1'),
        sync('s2', 2, 'Sync Applied: 7 change(s)', 'b1'),
        sync('s3', 3, 'Sync Started', 'b1'),
      ],
    },
  });
  const { page } = opened;
  page.setDefaultTimeout(8000);

  await page.getByRole('button', { name: 'Show activity' }).click();
  await page.locator('.activity-feed .activity-item, .activity-feed .activity-group').first().waitFor();
  expect(await clipped(page, '.activity-item__title, .activity-group__label')).toEqual([]);

  await page.getByRole('button', { name: 'Sync settings', exact: true }).click();
  const tab = (name: string) =>
    page.getByRole('navigation', { name: 'Settings' }).getByRole('button', { name, exact: true });
  await tab('Notifications').click();
  await page.locator('[data-tab="notifications"] .qel-select__value').first().waitFor();
  expect(await clipped(page, '.qel-select__value')).toEqual([]);

  await tab('Performance').click();
  await page.getByText('Use Global Settings').first().waitFor();
  expect(await clipped(page, '.qel-select__value')).toEqual([]);

  // A long tab scrolled to its end, then another: the new one starts at its top.
  const content = page.locator('.settings-content');
  await content.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  await expect.poll(() => content.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  await tab('General').click();
  await page.locator('[data-tab="general"]').waitFor();
  await expect.poll(() => content.evaluate((el) => el.scrollTop)).toBe(0);
  expect(opened.problems).toEqual([]);
  await opened.close();
});
