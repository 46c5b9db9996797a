// The home dashboard's figures and texts, from the stores' data.
import type { ActivityEvent } from './activity/types';
import { PROVIDER_NAMES } from './constants';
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
  selectedFolders: number;
  activeFolders: number;
  filesInLastSync: number | null;
  lastSyncAt: string | null;
}

export interface DashboardTotals {
  accounts: number;
  selectedFolders: number;
  activeFolders: number;
  needingAttention: number;
  openConflicts: number;
  coverage: number;
  newestSync: string | null;
  anySyncing: boolean;
}

export function greeting(hour: number): string {
  if (hour < 12) return 'Good morning';
  if (hour < 17) return 'Good afternoon';
  return 'Good evening';
}

const MAPPED_STATUS: Readonly<Record<string, SummaryStatus>> = {
  idle: 'ok',
  syncing: 'syncing',
  paused: 'idle',
  error: 'error',
  auth_required: 'warning',
};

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
  // Pair ids of the running batches.
  runningPairIds: ReadonlySet<string>;
  globalPaused: boolean;
  // Newest first.
  events: readonly ActivityEvent[];
}

export function accountSummaries(input: SummaryInput): AccountSummary[] {
  const { accounts, pairs, runningPairIds, globalPaused, events } = input;
  return accounts.map((account) => {
    const own = pairs.filter((p) => p.accountId === account.id);
    const syncEvents = events.filter((e) => e.accountId === account.id && e.category === 'sync');
    let status: SummaryStatus;
    if (own.some((p) => runningPairIds.has(p.id))) status = 'syncing';
    else if (globalPaused && (account.status === 'idle' || account.status === 'syncing')) status = 'idle';
    else status = MAPPED_STATUS[account.status] ?? 'idle';
    return {
      id: account.id,
      name: account.name,
      provider: PROVIDER_NAMES[account.provider] ?? account.provider,
      status,
      selectedFolders: own.length,
      activeFolders: own.filter((p) => p.isActive).length,
      filesInLastSync: filesInLastSync(syncEvents),
      lastSyncAt: account.lastSyncAt || (syncEvents[0]?.timestamp ?? null),
    };
  });
}

export function totals(summaries: readonly AccountSummary[], openConflicts: number): DashboardTotals {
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
    needingAttention: summaries.filter((s) => s.status === 'warning' || s.status === 'error').length,
    openConflicts,
    coverage: selectedFolders === 0 ? 0 : Math.round((activeFolders / selectedFolders) * 100),
    newestSync,
    anySyncing: summaries.some((s) => s.status === 'syncing'),
  };
}

export function statusLine(t: DashboardTotals): string {
  if (t.accounts === 0) return 'Your sync workspace awaits';
  if (t.openConflicts > 0) return 'A sync conflict needs your decision';
  if (t.needingAttention > 0) return 'A few things need a gentle look';
  if (t.anySyncing) return 'Sync is flowing';
  if (t.activeFolders > 0) return 'Everything is balanced';
  return 'All is quiet';
}

export function markerState(t: DashboardTotals): MarkerState {
  if (t.accounts === 0) return 'empty';
  if (t.openConflicts > 0 || t.needingAttention > 0) return 'attention';
  if (t.anySyncing) return 'syncing';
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

export const STATUS_LABELS: Readonly<Record<string, string>> = {
  ok: 'Healthy',
  syncing: 'Syncing',
  warning: 'Needs auth',
  error: 'Error',
};

export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? 'Paused';
}

export function dashboardRelativeTime(now: number, iso: string | null): string {
  if (!iso) return 'No sync yet';
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return 'No sync yet';
  return formatRelativeTime(now, then);
}
