// The activity feed, the conflict dialog and the undo panel in the built
// page, over the fake backend.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { FakeActivityEvent } from '../tests/fake-backend/backend';
import { artefact, Harness, type OpenedPage } from './support/harness';

const harness = new Harness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

// n account entries a minute apart, a0 the newest, every seventh an error.
function entries(n: number): FakeActivityEvent[] {
  const base = Date.parse('2026-03-01T12:00:00Z');
  return Array.from({ length: n }, (_, i) => ({
    id: `a${i}`,
    timestamp: new Date(base - i * 60_000).toISOString(),
    level: i % 7 === 0 ? 'error' : i % 7 === 1 ? 'warning' : 'info',
    category: 'account',
    accountId: 'acc1',
    syncPairId: null,
    title: `Account renamed ${i}`,
    detail: i === 0 ? 'Error: token <expired>' : null,
    relatedBatchId: null,
  }));
}

async function openFeed(opened: OpenedPage) {
  await opened.page.getByRole('button', { name: 'Show activity' }).click();
  await opened.page.waitForFunction(
    () => document.querySelector('.app-shell__right')!.getBoundingClientRect().width >= 320,
  );
}

const rendered = (opened: OpenedPage) => opened.page.locator('.activity-feed .activity-item').count();
const fake = <T>(opened: OpenedPage, fn: string) =>
  opened.page.evaluate(`(() => { const f = window.__qvFake; return ${fn}; })()`) as Promise<T>;

describe('the activity feed', () => {
  it('shows, pages, filters, deletes, exports and clears the log', async () => {
    const opened = await harness.open({
      seed: { activity: entries(150), safetyExports: { saveAnswers: ['/home/u/out/activity.html'] } },
    });
    const { page } = opened;
    page.setDefaultTimeout(8000);
    await openFeed(opened);
    await page.getByText('Account renamed 0', { exact: true }).waitFor();
    expect(await rendered(opened)).toBe(80);

    // Scrolling to the end draws more and fetches the next page.
    const list = page.locator('.activity-feed__list');
    await list.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await page.waitForFunction(() =>
      window.__qvFake!.calls.some((c) => c.command === 'logs_query' && c.args.offset === 100),
    );
    // The window grew to every group loaded then (100); two more steps of 40 draw all 150.
    await page.waitForFunction(() => document.querySelectorAll('.activity-feed .activity-item').length === 100);
    await list.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await page.waitForFunction(() => document.querySelectorAll('.activity-feed .activity-item').length === 140);
    await list.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await page.waitForFunction(() => document.querySelectorAll('.activity-feed .activity-item').length === 150);
    // The first page (asked for by the feed and by the frame), then the second, and no third.
    expect(
      new Set(await fake<number[]>(opened, "f.calls.filter(c => c.command === 'logs_query').map(c => c.args.offset)")),
    ).toEqual(new Set([0, 100]));
    await expect(page.getByRole('button', { name: 'Load older events' }).count()).resolves.toBe(0);

    // Errors only.
    await page.getByRole('tab', { name: 'Errors' }).click();
    expect(await rendered(opened)).toBe(22);
    await page.screenshot({ path: artefact('activity-errors.png') });
    await page.getByRole('tab', { name: 'All' }).click();

    // Deleting one entry.
    const row = page.locator('.activity-item[data-event-id="a3"]');
    await row.hover();
    await row.getByRole('button', { name: 'Delete entry' }).click();
    await row.waitFor({ state: 'detached' });
    expect(await fake<boolean>(opened, "f.state.activity.some(e => e.id === 'a3')")).toBe(false);

    // Export as HTML to the path picked in the dialog, the whole log escaped.
    await page.getByRole('button', { name: 'Export' }).click();
    await page.getByRole('menuitem', { name: 'HTML' }).click();
    await page.getByText('Activity exported').waitFor();
    await page.getByText('149 events exported as HTML.').waitFor();
    const html = await fake<string>(opened, "f.state.safetyExports.files['/home/u/out/activity.html']");
    expect(html.startsWith('<!doctype html>\n<html lang="en">')).toBe(true);
    expect(html).toContain('<pre>Error: token &lt;expired&gt;</pre>');
    expect(html).toContain('<td>acc1</td>');
    const dialog = await fake<Record<string, unknown>>(opened, "f.calls.find(c => c.command === 'dialog_save').args");
    expect(dialog.title).toBe('Export activity as HTML');
    expect(dialog.filters).toEqual([{ name: 'HTML', extensions: ['html'] }]);
    expect(String(dialog.defaultPath)).toMatch(/^quorvane-activity-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.html$/);

    // A cancelled dialog sends nothing.
    await page.getByRole('button', { name: 'Export' }).click();
    await page.getByRole('menuitem', { name: 'TXT' }).click();
    await page.waitForFunction(() => window.__qvFake!.calls.filter((c) => c.command === 'dialog_save').length === 2);
    await page.locator('.activity-feed__button[aria-haspopup="menu"]:not([disabled])').waitFor();
    expect(await fake<number>(opened, "f.calls.filter(c => c.command === 'logs_export').length")).toBe(1);

    // Clear empties the feed without asking.
    await page.getByRole('button', { name: 'Clear' }).click();
    await page.getByText('All is quiet').waitFor();
    expect(await fake<number>(opened, 'f.state.activity.length')).toBe(0);
    expect(opened.problems).toEqual([]);
    await opened.close();
  });

  it('refreshes after native events and resolves conflicts on either side', async () => {
    const conflict = (id: string, path: string, detectedAt: string) => ({
      id,
      syncPairId: 'p1',
      relativePath: path,
      localSize: 2048,
      localModTime: '2026-03-01T10:00:00Z',
      localHash: 'L'.repeat(64),
      remoteSize: 10,
      remoteModTime: '2026-03-01T11:00:00Z',
      remoteHash: 'R'.repeat(8),
      detectedAt,
    });
    const opened = await harness.open({
      seed: {
        conflicts: [conflict('c1', 'docs/plan.md', '2026-03-01T12:00:00Z'), conflict('c2', 'pics/cat.jpg', '2026-03-01T11:00:00Z')],
      },
    });
    const { page } = opened;
    await openFeed(opened);
    await page.getByText('All is quiet').waitFor();

    // A native change shows once the debounce has passed.
    await page.evaluate(() => {
      const f = window.__qvFake!;
      f.state.activity.push({ id: 'n1', timestamp: '2026-03-01T12:30:00Z', level: 'info', category: 'sync', accountId: null, syncPairId: null, title: 'sync scan·No Changes', detail: null, relatedBatchId: null });
      f.emit('activity:changed', { source: 'test' });
    });
    await page.getByText('Sync scan · no changes detected').waitFor();

    await page.getByRole('tab', { name: 'Conflicts' }).click();
    await page.getByRole('button', { name: 'docs/plan.md' }).click();
    const dialog = page.getByRole('dialog', { name: 'Resolve Conflict' });
    await dialog.waitFor();
    const sizes = await dialog.locator('tbody tr').first().locator('td').allTextContents();
    expect(sizes).toEqual(['2.0 KB', '10 B']);
    await page.screenshot({ path: artefact('activity-conflict.png') });
    await dialog.getByRole('button', { name: 'Keep Local' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'docs/plan.md' }).waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'pics/cat.jpg' }).click();
    await expect(dialog.getByRole('button', { name: 'View Diff' }).count()).resolves.toBe(0);
    await dialog.getByRole('button', { name: 'Keep Remote' }).click();
    await page.getByText('No conflicts').waitFor();
    expect(
      await fake<unknown>(opened, 'f.state.conflicts.map(c => [c.id, c.resolution])'),
    ).toEqual([
      ['c1', 'keep_local'],
      ['c2', 'keep_remote'],
    ]);

    // A failed choice keeps the dialog and says so.
    await page.evaluate(() => {
      const f = window.__qvFake!;
      f.state.conflicts.push({ id: 'c3', relativePath: 'x.txt', localSize: 1, remoteSize: 1, localModTime: '', remoteModTime: '', localHash: '', remoteHash: '' });
      f.fail('sync_resolve_conflict', 'SQLite error: busy', 1);
      f.emit('sync:complete', { batchId: 'b0' });
    });
    await page.getByRole('button', { name: 'x.txt' }).click();
    await dialog.getByRole('button', { name: 'Keep Local' }).click();
    await page.getByText('Your choice was not applied. Please try again.').waitFor();
    await dialog.waitFor();
    // Only the refused choice is logged as an error.
    expect(opened.problems.filter((p) => !p.includes('SQLite error: busy'))).toEqual([]);
    await opened.close();
  });
});

describe('the undo panel', () => {
  it('offers the batch that just completed and undoes it', async () => {
    const opened = await harness.open({
      seed: {
        activity: [
          {
            id: 's1',
            timestamp: '2026-03-01T12:00:00Z',
            level: 'info',
            category: 'sync',
            accountId: 'acc1',
            syncPairId: 'p1',
            title: 'Sync Applied: 3 change(s)',
            detail: 'Local side: +0 created, ~0 updated, -1 deleted, r0 renamed\nRemote side: +2 created, ~0 updated, -0 deleted, r0 renamed',
            relatedBatchId: 'b7f3c2a9-0000-4000-8000-000000000001',
          },
        ],
        safetyExports: {
          undoResults: {
            'b7f3c2a9-0000-4000-8000-000000000001': {
              batch_id: 'b7f3c2a9-0000-4000-8000-000000000001',
              operations_reversed: 3,
              operations_failed: 0,
              errors: [],
            },
          },
        },
      },
    });
    const { page } = opened;
    await page.waitForFunction(() => window.__qvFake!.listenerCount('sync:complete') >= 2);
    await page.evaluate(() =>
      window.__qvFake!.emit('sync:complete', {
        batchId: 'b7f3c2a9-0000-4000-8000-000000000001',
        filesChanged: 3,
        provider: 'drive',
        accountName: 'Work',
        fileNames: ['a.txt', 'b.txt'],
        action: 'synced',
        conflictCount: 0,
      }),
    );
    await page.getByRole('button', { name: 'Sync settings' }).click();
    await page.getByRole('button', { name: 'Safety' }).click();
    await page.getByText('Last Sync Batch').waitFor();
    await page.getByText('Details', { exact: true }).click();
    await page.getByText('b7f3c2a9-0000-4000-8000-000000000001', { exact: true }).waitFor();
    const figures = await page.locator('.undo-panel__figure').allTextContents();
    expect(figures.map((t) => t.replace(/\s+/g, ' ').trim())).toEqual(['2 Added', '1 Deleted', '0 Modified']);
    await page.getByRole('button', { name: 'Undo Last Sync' }).click();
    await page.getByText('Are you sure? This will restore deleted files and remove newly synced files.').waitFor();
    await page.getByRole('button', { name: 'Undo', exact: true }).click();
    await page.getByText('3 operations reversed, 0 failed.').waitFor();
    await page.getByText('3 reversed, 0 failed').waitFor();
    await page.screenshot({ path: artefact('undo-panel.png') });
    expect(await fake<string[]>(opened, 'f.state.safetyExports.undone')).toEqual([
      'b7f3c2a9-0000-4000-8000-000000000001',
    ]);
    expect(opened.problems).toEqual([]);
    await opened.close();
  });
});
