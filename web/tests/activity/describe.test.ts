import { beforeEach, describe, expect, it } from 'vitest';
import {
  clearPresentationCache,
  cutText,
  describeActivityEvent,
  fileFacts,
  normaliseTitle,
  PRESENTATION_CACHE_LIMIT,
  presentationCacheSize,
} from '../../src/lib/activity/describe';
import { entry } from './entries';

const rows = (e: Parameters<typeof describeActivityEvent>[0]) =>
  describeActivityEvent(e).tooltipEntries.filter((r) => r.label !== 'Time');

beforeEach(() => clearPresentationCache());

describe('account entries', () => {
  it.each(['Account added', 'Account removed'])(
    '%s shows the name and the provider people know, the remote only among the details',
    (title) => {
      const shown = describeActivityEvent(
        entry({ id: 'x', category: 'account', title, detail: 'Name: Home server\nProvider: sftp\nRemote: home-server' }),
      );
      expect(shown.detail).toBe('Home server · SFTP');
      expect(shown.tooltipEntries).toContainEqual({ label: 'Remote', value: 'home-server' });
    },
  );
});

describe('titles', () => {
  it.each([
    ['sync scan·No Changes', 'Sync scan · no changes detected'],
    ['Sync scan · no changes detected', 'Sync scan · no changes detected'],
    ['  SYNC SCAN  ·  changes detected ', 'Sync scan · changes detected'],
    ['auto-sync (Docs)·no changes', 'Auto-sync (Docs) · no changes detected'],
    ['Auto-sync (My (work) pair) · Changes Detected', 'Auto-sync (My (work) pair) · changes detected'],
    ['  Account renamed  ', 'Account renamed'],
    ['Sync scan · changes', 'Sync scan · changes'],
    ['Sync Started', 'Sync started'],
    ['Sync Failed', 'Sync failed'],
    ['Account Added', 'Account added'],
    ['Sync complete', 'Sync complete'],
    ['Auto-sync (My Docs) · changes detected', 'Auto-sync (My Docs) · changes detected'],
  ])('%j reads %j', (title, shown) => {
    expect(normaliseTitle(title)).toBe(shown);
  });
});

describe('every kind of entry', () => {
  it.each([
    // title, level, icon
    ['Sync options changed', 'info', 'settings'],
    ['Account renamed', 'info', 'rename'],
    ['Local file moved', 'info', 'move'],
    ['Uploaded 3 files', 'info', 'upload'],
    ['Download finished', 'info', 'download'],
    ['Sync pair removed', 'info', 'delete'],
    ['Account Removed', 'info', 'delete'],
    ['Account added', 'info', 'create'],
    ['Local file modified', 'info', 'update'],
    ['Sync Started', 'info', 'sync'],
    ['Something else', 'info', 'file'],
    ['Local file deleted', 'warning', 'warning'],
    ['Sync Failed', 'error', 'error'],
  ])('%j at %s has the %s icon', (title, level, icon) => {
    expect(describeActivityEvent(entry({ id: title + level, title, level })).iconKey).toBe(icon);
  });

  it('labels the categories', () => {
    const label = (category: string) =>
      describeActivityEvent(entry({ id: category, category })).categoryLabel;
    expect(['sync', 'file_change', 'safety', 'account', 'system', 'update'].map(label)).toEqual([
      'sync',
      'change',
      'safety',
      'account',
      'system',
      'update',
    ]);
  });

  it('sums an applied sync into one line', () => {
    const p = describeActivityEvent(
      entry({
        id: 's',
        title: 'Sync Applied: 9 change(s)',
        syncPairId: 'p1',
        detail:
          'Local side: +1 created, ~2 updated, -3 deleted, r1 renamed\nRemote side: +4 created, ~5 updated, -0 deleted\nTransferred bytes: 10',
      }),
    );
    expect(p.title).toBe('Sync complete · ↑9 ↓3 −3 ↻1');
    expect(p.detail).toBe('Uploads and downloads completed successfully.');
    expect(p.iconKey).toBe('sync');
    expect(p.tooltipEntries.map((r) => r.label)).toEqual([
      'Time',
      'Category',
      'Uploads',
      'Downloads',
      'Deletes',
      'Renames',
      'Sync Pair',
    ]);
    expect(p.tooltipEntries.slice(2).map((r) => r.value)).toEqual(['9', '3', '3', '1', 'p1']);
  });

  it('keeps an applied sync without its remote counts as written, with detail rows', () => {
    const p = describeActivityEvent(
      entry({
        id: 's2',
        title: 'SYNC APPLIED: 2 change(s)',
        detail: 'Local side: +1 created, ~1 updated, -0 deleted, r0 renamed\nExamples: Local <- Remote: create a.txt | Local <- Remote: update b.txt',
      }),
    );
    expect(p.title).toBe('SYNC APPLIED: 2 change(s)');
    expect(rows(entry({ id: 's2', title: 'SYNC APPLIED: 2 change(s)', detail: p.detail }))).toEqual([
      { label: 'Category', value: 'sync' },
      { label: 'Local side Created', value: '1' },
      { label: 'Local side Updated', value: '1' },
      { label: 'Local side Deleted', value: '0' },
      { label: 'Local side Renamed', value: '0' },
      { label: 'Example', value: 'Local <- Remote: create a.txt' },
      { label: 'Example 2', value: 'Local <- Remote: update b.txt' },
    ]);
  });

  it('shows a moved or renamed local file by its new name', () => {
    const moved = describeActivityEvent(
      entry({
        id: 'm',
        category: 'file_change',
        title: 'Local file moved',
        detail: 'From: /home/u/Docs/old/report-final-version-2026-march.pdf\nTO:   /home/u/Docs/archive/report-final-version-2026-march-reviewed.pdf',
      }),
    );
    expect(moved.title).toBe('Move · report-final-…-reviewed.pdf');
    expect(moved.detail).toBe(
      '/home/u/Docs/old/rep…rsion-2026-march.pdf → /home/u/Docs/archive…6-march-reviewed.pdf',
    );
    expect(moved.tooltipEntries.slice(2).map((r) => r.label)).toEqual(['From', 'To', 'Type']);
    expect(moved.tooltipEntries[4].value).toBe('PDF');

    const renamed = describeActivityEvent(
      entry({ id: 'r', title: 'Local item renamed', detail: 'from: a.txt\nto: b.md' }),
    );
    expect(renamed.title).toBe('Rename · b.md');
    expect(renamed.detail).toBe('a.txt → b.md');

    // Without both names the entry is not rewritten.
    const half = describeActivityEvent(
      entry({ id: 'h', title: 'Local file moved', detail: 'from: a.txt\nto:' }),
    );
    expect(half.title).toBe('Local file moved');
  });

  it.each([
    ['Local file created', 'Create'],
    ['Local folder deleted', 'Delete'],
    ['Local item updated', 'Update'],
    ['Local file touched', 'Change'],
  ])('%j names the path with %s', (title, verb) => {
    const p = describeActivityEvent(
      entry({ id: title, category: 'file_change', title, detail: 'C:\\Users\\u\\Notes\\plan.Md' }),
    );
    expect(p.title).toBe(`${verb} · plan.Md`);
    expect(p.detail).toBe('C:\\Users\\u\\Notes\\plan.Md');
    expect(p.tooltipEntries.slice(2)).toEqual([
      { label: 'Path', value: 'C:\\Users\\u\\Notes\\plan.Md' },
      { label: 'Type', value: 'MD' },
    ]);
  });

  it('turns detail lines into card rows, numbering repeated labels', () => {
    const p = describeActivityEvent(
      entry({
        id: 'd',
        title: 'Sync options changed',
        syncPairId: 'pair-9',
        detail:
          'Changed 3 options\nSyncing 12 files...\nError: a\n\nError: b\n: leading colon\ntrailing colon:\nError: c\nExamples:  |  | \nDetected changes: +1 ~2 -3',
      }),
    );
    expect(p.detail).toBe('Changes: +1 ~2 -3');
    const q = rows(
      entry({
        id: 'd2',
        title: 'Sync options changed',
        syncPairId: 'pair-9',
        detail:
          'Changed 3 options\nSyncing 12 files...\nError: a\n\nError: b\n: leading colon\ntrailing colon:\nError: c\nExamples:  |  | \nSync Pair: x',
      }),
    );
    expect(q).toEqual([
      { label: 'Category', value: 'sync' },
      { label: 'Changed options', value: '3' },
      { label: 'Files', value: '12' },
      { label: 'Error', value: 'a' },
      { label: 'Error 2', value: 'b' },
      { label: 'Detail', value: ': leading colon' },
      { label: 'Detail 2', value: 'trailing colon:' },
      { label: 'Error 3', value: 'c' },
      { label: 'Examples', value: '|  |' },
      { label: 'Sync Pair', value: 'x' },
      { label: 'Sync Pair 2', value: 'pair-9' },
    ]);
  });

  it('shortens scan details to their counts', () => {
    const p = describeActivityEvent(
      entry({
        id: 'scan',
        title: 'Sync scan · changes detected',
        detail: 'Detected changes: + 4 ~ 0 - 2\nIgnored during scan: 1 file, 3 folders',
      }),
    );
    expect(p.detail).toBe('Changes: +4 ~0 -2 · Ignored: 1 files, 3 folders');
    expect(describeActivityEvent(entry({ id: 'blank', detail: '   ' })).detail).toBeNull();
  });
});

describe('names and cuts', () => {
  it('keeps both ends of long texts', () => {
    expect(cutText('a'.repeat(28), 28)).toBe('a'.repeat(28));
    expect(cutText('abcdefghijklmnopqrstuvwxyz0123', 28)).toBe('abcdefghijklm…rstuvwxyz0123');
    expect(cutText('abcdefghijkl', 5)).toBe('abcd…ijkl');
    expect(fileFacts('/a/b/').lastComponent).toBe('b');
    expect(fileFacts('///').lastComponent).toBe('///');
    expect(fileFacts('x/archive.tar.GZ').extension).toBe('gz');
    expect(fileFacts('x/Makefile').extension).toBeNull();
  });
});

describe('the presentation cache', () => {
  it('answers a known entry from the cache and drops the oldest when full', () => {
    const first = entry({ id: 'first', title: 'Account added' });
    const p = describeActivityEvent(first);
    expect(describeActivityEvent({ ...first })).toBe(p);
    // Another detail is another presentation.
    expect(describeActivityEvent({ ...first, detail: 'x' })).not.toBe(p);
    for (let i = 0; i < PRESENTATION_CACHE_LIMIT; i += 1) {
      describeActivityEvent(entry({ id: `e${i}` }));
    }
    expect(presentationCacheSize()).toBe(PRESENTATION_CACHE_LIMIT);
    expect(describeActivityEvent(first)).not.toBe(p);
  });
});
