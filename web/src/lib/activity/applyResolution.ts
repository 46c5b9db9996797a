// After the user chose a side of a conflict: the choice is only stored, and
// the pair's next scan applies it. When nothing holds the pair back, that scan
// starts at once; otherwise the user learns the choice waits for the next sync.
import type { Conflict, ConflictResolution } from './types';
import { useSyncStore } from '../../stores/sync.svelte';
import { useSyncPairsStore } from '../../stores/syncPairs.svelte';
import { useUiStore } from '../../stores/ui.svelte';

const KEPT: Readonly<Record<ConflictResolution, string>> = {
  keep_local: 'Keeping the local copy of',
  keep_remote: 'Keeping the remote copy of',
};

export function applyResolution(conflict: Conflict, resolution: ConflictResolution): void {
  const sync = useSyncStore();
  const pairId = conflict.syncPairId ?? '';
  const pair = useSyncPairsStore().pairs.find((p) => p.id === pairId);
  const busy = sync.runningPairIds.has(pairId) || sync.planningPairs.has(pairId);
  const now = pair !== undefined && pair.isActive && !sync.globalPaused && !busy;
  useUiStore().showToast({
    level: 'info',
    title: `${KEPT[resolution]} ${conflict.relativePath}`,
    detail: now ? 'Syncing the folder now to apply it.' : 'It is applied at the next sync.',
  });
  if (now) void sync.startSync(pairId);
}
