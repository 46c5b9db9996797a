// The home dashboard's summaries, lines and figures.
import { describe, expect, it } from 'vitest';
import type { ActivityEvent } from '../../src/lib/activity/types';
import { deriveStatus, type OverallStatus } from '../../src/lib/overallStatus';
import {
  accountSummaries,
  conflictTitle,
  dashboardRelativeTime,
  filesInLastSync,
  greeting,
  markerState,
  orderedRows,
  statusLine,
  totals,
} from '../../src/lib/dashboard';
import { formatDate } from '../../src/lib/dateFormat';
import type { Account } from '../../src/stores/accounts.svelte';
import type { SyncPair } from '../../src/stores/syncPairs.svelte';

const account = (id: string, status = 'idle', lastSyncAt: string | null = null): Account => ({
  id,
  name: id.toUpperCase(),
  provider: id === 'x' ? 'nextcloud' : 'dropbox',
  rcloneRemoteName: id,
  status,
  lastSyncAt,
  createdAt: '2026-01-01T00:00:00Z',
});
const pair = (id: string, accountId: string, isActive: boolean) =>
  ({ id, accountId, isActive, remotePath: `${accountId}:${id}`, localPath: `/l/${id}` }) as SyncPair;
const syncEvent = (accountId: string, timestamp: string, detail: string | null): ActivityEvent => ({
  id: timestamp,
  timestamp,
  level: 'info',
  category: 'sync',
  accountId,
  syncPairId: null,
  title: 'Sync',
  detail,
  relatedBatchId: null,
});

describe('account summaries', () => {
  it('takes each row status from the derived status of its account', () => {
    const derived: Record<string, OverallStatus> = {
      a: deriveStatus({ syncing: 1, conflicts: 0, errors: 0, paused: false, pending: 0, everSynced: true }),
      b: deriveStatus({ syncing: 0, conflicts: 0, errors: 1, paused: false, pending: 0, everSynced: true }),
      c: deriveStatus({ syncing: 0, conflicts: 0, errors: 0, paused: true, pending: 0, everSynced: true }),
      x: deriveStatus({ syncing: 0, conflicts: 2, errors: 0, paused: false, pending: 0, everSynced: true }),
    };
    const summaries = accountSummaries({
      accounts: [account('a'), account('b', 'auth_required'), account('c', 'idle'), account('x', 'weird')],
      pairs: [pair('p1', 'a', true), pair('p2', 'a', false), pair('p3', 'a', false), pair('p4', 'c', true)],
      statusOf: (id) => derived[id],
      events: [],
    });
    expect(summaries.map((s) => [s.id, s.status, s.label, s.provider])).toEqual([
      ['a', 'syncing', 'Syncing', 'Dropbox'],
      ['b', 'error', '1 error', 'Dropbox'],
      ['c', 'idle', 'Paused', 'Dropbox'],
      ['x', 'warning', '2 conflicts to review', 'nextcloud'],
    ]);
    expect(summaries[0]).toMatchObject({ selectedFolders: 3, activeFolders: 1 });
  });

  it('takes the newest file count and falls back to the newest sync event for the time', () => {
    const events = [
      syncEvent('a', '2026-03-02T00:00:00Z', 'Syncing 12 files...'),
      syncEvent(
        'a',
        '2026-03-01T00:00:00Z',
        'Local side: +1 created, ~2 updated, -0 deleted, r5 renamed\nRemote side: +0 created, ~0 updated, -3 deleted, r0 renamed',
      ),
      syncEvent('b', '2026-03-01T00:00:00Z', 'nothing to count'),
    ];
    const [a, b] = accountSummaries({
      accounts: [account('a'), account('b')],
      pairs: [],
      statusOf: () => deriveStatus({ syncing: 0, conflicts: 0, errors: 0, paused: false, pending: 0, everSynced: false }),
      events,
    });
    expect(a.filesInLastSync).toBe(12);
    expect(a.lastSyncAt).toBe('2026-03-02T00:00:00Z');
    expect(b.filesInLastSync).toBeNull();
    expect(filesInLastSync(events.slice(1))).toBe(6);
    expect(filesInLastSync([syncEvent('a', 't', 'syncing  1 FILE')])).toBe(1);
  });
});

describe('lines and figures', () => {
  const base = { accounts: 1, selectedFolders: 0, activeFolders: 0, syncingFolders: 0, needingAttention: 0, openConflicts: 0, coverage: 0, newestSync: null, overall: 'synced' as const };
  it.each([
    [{ ...base, accounts: 0 }, 'Your sync workspace awaits', 'empty'],
    [{ ...base, overall: 'conflicts' as const }, 'A sync conflict needs your decision', 'attention'],
    [{ ...base, overall: 'errors' as const }, 'A few things need a gentle look', 'attention'],
    [{ ...base, overall: 'syncing' as const }, 'Sync is flowing', 'syncing'],
    [{ ...base, overall: 'pending' as const }, 'Some changes are waiting to sync', 'attention'],
    [{ ...base, overall: 'paused' as const }, 'Syncing is paused', 'calm'],
    [{ ...base, overall: 'unsynced' as const }, 'Nothing has synced yet', 'calm'],
    [base, 'Everything is balanced', 'calm'],
  ])('%j', (t, line, marker) => {
    expect(statusLine(t)).toBe(line);
    expect(markerState(t)).toBe(marker);
  });

  it('counts totals, coverage and the newest sync', () => {
    const t = totals(
      [
        { id: 'a', name: 'A', provider: '', status: 'error', kind: 'errors', label: '1 error', selectedFolders: 3, activeFolders: 1, filesInLastSync: null, lastSyncAt: '2026-01-02' },
        { id: 'b', name: 'B', provider: '', status: 'ok', kind: 'synced', label: 'All synced', selectedFolders: 0, activeFolders: 0, filesInLastSync: null, lastSyncAt: '2026-01-05' },
      ],
      2,
      1,
      'conflicts',
    );
    expect(t).toMatchObject({ accounts: 2, selectedFolders: 3, activeFolders: 1, syncingFolders: 1, needingAttention: 1, coverage: 33, newestSync: '2026-01-05', openConflicts: 2 });
  });

  it('words the conflict alert and the greeting', () => {
    expect(conflictTitle(1)).toBe('1 sync conflict needs resolution');
    expect(conflictTitle(3)).toBe('3 sync conflicts need resolution');
    expect([greeting(0), greeting(11), greeting(12), greeting(16), greeting(17)]).toEqual([
      'Good morning',
      'Good morning',
      'Good afternoon',
      'Good afternoon',
      'Good evening',
    ]);
  });

  it('lists synced accounts first, newest first, then the rest in order', () => {
    const row = (id: string, lastSyncAt: string | null) => ({ id, lastSyncAt }) as never;
    expect(
      orderedRows([row('n1', null), row('old', '2026-01-01'), row('n2', null), row('new', '2026-02-01')]).map(
        (r: { id: string }) => r.id,
      ),
    ).toEqual(['new', 'old', 'n1', 'n2']);
  });

  it('says how long ago', () => {
    const now = Date.parse('2026-03-10T12:00:00Z');
    const ago = (ms: number) => new Date(now - ms).toISOString();
    expect(dashboardRelativeTime(now, null)).toBe('No sync yet');
    expect(dashboardRelativeTime(now, ago(30_000))).toBe('Just now');
    expect(dashboardRelativeTime(now, ago(59 * 60_000))).toBe('59 min ago');
    expect(dashboardRelativeTime(now, ago(90 * 60_000))).toBe('1h ago');
    expect(dashboardRelativeTime(now, ago(6 * 86_400_000))).toBe('6d ago');
    expect(dashboardRelativeTime(now, ago(8 * 86_400_000))).toBe(
      formatDate(now - 8 * 86_400_000),
    );
  });
});
