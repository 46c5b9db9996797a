import { describe, expect, it } from 'vitest';
import { groupActivity } from '../../src/lib/activity/grouping';
import { entry } from './entries';

const at = (hhmm: string) => `2026-03-01T${hhmm}:00Z`;
const shape = (events: Parameters<typeof groupActivity>[0]) =>
  groupActivity(events).map((g) => [g.key, g.kind, g.label, g.events.map((e) => e.id)]);

describe('feed groups', () => {
  it('groups a batch only when it has more than one entry', () => {
    expect(
      shape([
        entry({ id: 'a1', timestamp: at('10:03'), relatedBatchId: 'A', title: 'Sync Applied: 2 change(s)' }),
        entry({ id: 'b1', timestamp: at('10:02'), relatedBatchId: 'B', title: 'Sync Started' }),
        entry({ id: 'a2', timestamp: at('10:01'), relatedBatchId: 'A' }),
        entry({ id: 'a3', timestamp: at('10:00'), relatedBatchId: 'A' }),
      ]),
    ).toEqual([
      ['batch-A', 'sync', 'Sync batch · 3 events', ['a1', 'a2', 'a3']],
      ['single-b1', 'single', 'Sync started', ['b1']],
    ]);
  });

  it('breaks runs of local changes at gaps over five minutes from the previous change', () => {
    const change = (id: string, hhmm: string) =>
      entry({ id, timestamp: at(hhmm), category: 'file_change', title: `Local file updated ${id}` });
    // Newest first, as the log answers: 10:20, then 10:08, 10:04, 10:00.
    expect(
      shape([change('d', '10:20'), change('c', '10:08'), change('b', '10:04'), change('a', '10:00')]),
    ).toEqual([
      ['single-d', 'single', 'Local file updated d', ['d']],
      ['filegroup-c', 'file_change', '3 local changes', ['c', 'b', 'a']],
    ]);
    // Exactly five minutes apart stays in one run.
    expect(shape([change('y', '10:05'), change('x', '10:00')])[0][2]).toBe('2 local changes');
  });

  it('puts local changes with another entry between them into separate runs', () => {
    expect(
      shape([
        entry({ id: 'c2', timestamp: at('10:02'), category: 'file_change', title: 'Local file created' }),
        entry({ id: 's', timestamp: at('10:01'), category: 'account', title: 'Account renamed' }),
        entry({ id: 'c1', timestamp: at('10:00'), category: 'file_change', title: 'Local file deleted' }),
      ]).map((g) => g[0]),
    ).toEqual(['single-c2', 'single-s', 'single-c1']);
  });

  it('labels a single entry with its presented title and sorts groups newest first, stable on ties', () => {
    const groups = groupActivity([
      entry({ id: 'p', timestamp: at('09:00'), title: 'sync scan·No Changes' }),
      entry({ id: 'q', timestamp: at('11:00'), title: 'Later' }),
      entry({ id: 'r', timestamp: at('11:00'), title: 'Same time' }),
    ]);
    expect(groups.map((g) => g.label)).toEqual(['Later', 'Same time', 'Sync scan · no changes detected']);
    expect(groupActivity([])).toEqual([]);
  });
});
