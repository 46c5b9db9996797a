// The one status every view shows for the whole program or for one account:
// the status bar, the dashboard's line and rows, the account rows. Each view
// feeds the same figures in, so no two places can disagree about whether
// something still waits for the user.

export type OverallKind =
  | 'syncing'
  | 'conflicts'
  | 'errors'
  | 'paused'
  | 'pending'
  | 'synced'
  | 'unsynced';

export interface StatusInputs {
  // Pairs with a batch running now.
  syncing: number;
  // Conflicts still waiting for a decision.
  conflicts: number;
  // Accounts in error or needing sign-in, and pairs whose last run failed.
  errors: number;
  paused: boolean;
  // Pairs whose sides are known to differ: a plan that was not applied, or
  // an undo that put files back on one side only.
  pending: number;
  // Whether any sync has completed; before that nothing is known to match.
  everSynced: boolean;
}

export interface OverallStatus {
  kind: OverallKind;
  // The number the text names (conflicts, errors, pairs); 0 for the others.
  count: number;
  text: string;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// First match wins: what runs now (unless the user paused: what is left of a
// run then ends quietly), then what waits for the user, then what holds
// syncing back. "All synced" only when nothing of that is left and a sync has
// really completed.
export function deriveStatus(input: StatusInputs): OverallStatus {
  if (input.syncing > 0 && !input.paused) return { kind: 'syncing', count: input.syncing, text: 'Syncing' };
  if (input.conflicts > 0) {
    return {
      kind: 'conflicts',
      count: input.conflicts,
      text: `${plural(input.conflicts, 'conflict', 'conflicts')} to review`,
    };
  }
  if (input.errors > 0) {
    return { kind: 'errors', count: input.errors, text: plural(input.errors, 'error', 'errors') };
  }
  if (input.paused) return { kind: 'paused', count: 0, text: 'Paused' };
  if (input.pending > 0) {
    return { kind: 'pending', count: input.pending, text: 'Changes waiting to sync' };
  }
  if (!input.everSynced) return { kind: 'unsynced', count: 0, text: 'Not synced yet' };
  return { kind: 'synced', count: 0, text: 'All synced' };
}

export type StatusDotState = 'ok' | 'syncing' | 'idle' | 'error' | 'warning';

const DOTS: Readonly<Record<OverallKind, StatusDotState>> = {
  syncing: 'syncing',
  conflicts: 'warning',
  errors: 'error',
  paused: 'idle',
  pending: 'warning',
  synced: 'ok',
  unsynced: 'idle',
};

export function statusDotOf(kind: OverallKind): StatusDotState {
  return DOTS[kind];
}
