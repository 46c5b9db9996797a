// The home dashboard's figures and texts, from the stores' data.
import type { ActivityEvent } from './activity/types';
import { PROVIDER_NAMES } from './constants';
import { statusDotOf, type OverallKind, type OverallStatus } from './overallStatus';
import { formatRelativeTime } from './relativeTime.svelte';
import type { Account } from '../stores/accounts.svelte';
import type { SyncPair } from '../stores/syncPairs.svelte';

export type SummaryStatus = 'ok' | 'syncing' | 'idle' | 'error' | 'warning';
export type MarkerState = 'empty' | 'attention' | 'syncing' | 'calm';

export interface AccountSummary {
  id: string;
  name: string;
  provider: string;
  status: SummaryStatus;
  kind: OverallKind;
  // The account's status in words, as every other view writes it.
  label: string;
  selectedFolders: number;
  activeFolders: number;
  filesInLastSync: number | null;
  lastSyncAt: string | null;
}

export interface DashboardTotals {
  accounts: number;
  selectedFolders: number;
  activeFolders: number;
  // Pairs with a batch running now; mapped but idle or paused ones are not.
  syncingFolders: number;
  needingAttention: number;
  openConflicts: number;
  coverage: number;
  newestSync: string | null;
  overall: OverallKind;
}

export function greeting(hour: number): string {
  if (hour < 12) return 'Good morning';
  if (hour < 17) return 'Good afternoon';
  return 'Good evening';
}

const SYNCING_RE = /Syncing\s+(\d+)\s+files?/i;
const sideRe = (side: string) =>
  new RegExp(
    `${side} side:\\s*\\+(\\d+)\\s+created,\\s*~(\\d+)\\s+updated,\\s*-(\\d+)\\s+deleted`,
    'i',
  );
const LOCAL_RE = sideRe('Local');
const REMOTE_RE = sideRe('Remote');

// The file count of the newest sync entry that names one: a batch start
// ("Syncing 12 files...") or the two side lines of a summary, renames left out.
export function filesInLastSync(syncEvents: readonly ActivityEvent[]): number | null {
  for (const event of syncEvents) {
    const detail = event.detail;
    if (!detail) continue;
    const started = SYNCING_RE.exec(detail);
    if (started) return Number(started[1]);
    const local = LOCAL_RE.exec(detail);
    const remote = REMOTE_RE.exec(detail);
    if (local && remote) {
      return [...local.slice(1, 4), ...remote.slice(1, 4)].reduce((sum, n) => sum + Number(n), 0);
    }
  }
  return null;
}

export interface SummaryInput {
  accounts: readonly Account[];
  pairs: readonly SyncPair[];
  // The account's derived status (the overall status store's forAccount).
  statusOf: (accountId: string) => OverallStatus;
  // Newest first.
  events: readonly ActivityEvent[];
}

export function accountSummaries(input: SummaryInput): AccountSummary[] {
  const { accounts, pairs, statusOf, events } = input;
  return accounts.map((account) => {
    const own = pairs.filter((p) => p.accountId === account.id);
    const syncEvents = events.filter((e) => e.accountId === account.id && e.category === 'sync');
    const derived = statusOf(account.id);
    return {
      id: account.id,
      name: account.name,
      provider: PROVIDER_NAMES[account.provider] ?? account.provider,
      status: statusDotOf(derived.kind),
      kind: derived.kind,
      label: derived.text,
      selectedFolders: own.length,
      activeFolders: own.filter((p) => p.isActive).length,
      filesInLastSync: filesInLastSync(syncEvents),
      lastSyncAt: account.lastSyncAt || (syncEvents[0]?.timestamp ?? null),
    };
  });
}

export function totals(
  summaries: readonly AccountSummary[],
  openConflicts: number,
  syncingFolders: number,
  overall: OverallKind,
): DashboardTotals {
  const selectedFolders = summaries.reduce((n, s) => n + s.selectedFolders, 0);
  const activeFolders = summaries.reduce((n, s) => n + s.activeFolders, 0);
  let newestSync: string | null = null;
  for (const s of summaries) {
    if (s.lastSyncAt && (newestSync === null || s.lastSyncAt > newestSync)) newestSync = s.lastSyncAt;
  }
  return {
    accounts: summaries.length,
    selectedFolders,
    activeFolders,
    syncingFolders,
    needingAttention: summaries.filter((s) => s.kind === 'errors').length,
    openConflicts,
    coverage: selectedFolders === 0 ? 0 : Math.round((activeFolders / selectedFolders) * 100),
    newestSync,
    overall,
  };
}

// The line says what the overall status says, so it never calls things
// balanced while the status bar names something left to do.
const STATUS_LINES: Readonly<Record<OverallKind, string>> = {
  syncing: 'Sync is flowing',
  conflicts: 'A sync conflict needs your decision',
  errors: 'A few things need a gentle look',
  paused: 'Syncing is paused',
  pending: 'Some changes are waiting to sync',
  synced: 'Everything is balanced',
  unsynced: 'Nothing has synced yet',
};

export function statusLine(t: DashboardTotals): string {
  if (t.accounts === 0) return 'Your sync workspace awaits';
  return STATUS_LINES[t.overall];
}

export function markerState(t: DashboardTotals): MarkerState {
  if (t.accounts === 0) return 'empty';
  if (t.overall === 'syncing') return 'syncing';
  if (t.overall === 'conflicts' || t.overall === 'errors' || t.overall === 'pending') {
    return 'attention';
  }
  return 'calm';
}

export function conflictTitle(count: number): string {
  return `${count} sync conflict${count === 1 ? '' : 's'} need${count === 1 ? 's' : ''} resolution`;
}

// Rows with a sync time first, newest first; the others after them in the
// accounts' order.
export function orderedRows(summaries: readonly AccountSummary[]): AccountSummary[] {
  const timed = summaries.filter((s) => s.lastSyncAt);
  const untimed = summaries.filter((s) => !s.lastSyncAt);
  timed.sort((a, b) => (a.lastSyncAt! < b.lastSyncAt! ? 1 : a.lastSyncAt! > b.lastSyncAt! ? -1 : 0));
  return [...timed, ...untimed];
}

export function dashboardRelativeTime(now: number, iso: string | null): string {
  if (!iso) return 'No sync yet';
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return 'No sync yet';
  return formatRelativeTime(now, then);
}
