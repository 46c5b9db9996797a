// The pair options as the page shows and stores them, and the fields a new
// pair starts with.
import type { Settings } from '../../stores/settings.svelte';
import type { NewSyncPair } from '../../stores/syncPairs.svelte';

export const SYNC_MODES = [
  { label: 'Bidirectional', value: 'bidirectional' },
  { label: 'Cloud to this computer', value: 'one_way' },
] as const;

export const DELETION_POLICIES = [
  { label: 'Mirror — delete on target', value: 'mirror' },
  { label: 'Archive — move to trash', value: 'archive' },
  { label: 'Add only — never delete', value: 'add_only' },
] as const;

export const CHANGE_DETECTIONS = [
  { label: 'Fast', note: 'time + size', value: 'fast' },
  { label: 'Safe', note: 'time + size + hash', value: 'safe' },
] as const;

export const CONFLICT_RESOLUTIONS = [
  { label: 'Newest wins', note: 'auto-pick newer', value: 'newest' },
  { label: 'Ask me', note: 'review each conflict', value: 'manual' },
] as const;

// What each one-way policy does to the local folder. A one-way pair only
// brings the cloud's changes down; the policy decides what happens to a
// local file whose cloud copy was deleted.
export const ONE_WAY_HINT =
  'Only changes made in the cloud come to this computer; changes made here are not uploaded.';
export const DELETION_POLICY_HINTS: Readonly<Record<string, string>> = {
  mirror: 'Files deleted in the cloud are deleted locally.',
  archive: 'Files deleted in the cloud are moved to the archive locally.',
  add_only: 'Files deleted in the cloud are kept locally; nothing is ever deleted.',
};

type PairDefaults = Pick<
  Settings,
  'defaultSyncMode' | 'defaultDeletionPolicy' | 'defaultChangeDetection' | 'globalMaxDeletionGuard'
>;

const oneOf = (value: string, choices: ReadonlyArray<{ value: string }>, fallback: string) =>
  choices.some((c) => c.value === value) ? value : fallback;

// The user's defaults from the sync settings apply to every new pair; a
// stored default the page does not know falls back to the safe choice.
export function newPairFields(
  accountId: string,
  remoteName: string,
  cloudPath: string,
  localPath: string,
  defaults: PairDefaults,
): NewSyncPair {
  const guard = defaults.globalMaxDeletionGuard;
  return {
    accountId,
    localPath: localPath.trim(),
    remotePath: `${remoteName}:${cloudPath}`,
    syncMode: oneOf(defaults.defaultSyncMode, SYNC_MODES, 'bidirectional'),
    deletionPolicy: oneOf(defaults.defaultDeletionPolicy, DELETION_POLICIES, 'archive'),
    changeDetection: oneOf(defaults.defaultChangeDetection, CHANGE_DETECTIONS, 'safe'),
    isActive: true,
    maxDeletionGuard: Number.isInteger(guard) && guard >= 0 ? guard : 50,
    conflictResolution: 'newest',
    versioningEnabled: false,
    versioningMaxVersions: 5,
  };
}

// The part of a remote path after its first ":", "/" for the remote's root.
export function cloudPathOf(remotePath: string): string {
  const colon = remotePath.indexOf(':');
  const rest = colon < 0 ? remotePath : remotePath.slice(colon + 1);
  return rest === '' ? '/' : rest;
}

// Reads a committed number field: leading base-10 digits count, the rest is
// dropped; null when nothing is left or the value is below the least one.
export function readWholeNumber(text: string, least: number): number | null {
  const value = Number.parseInt(text, 10);
  if (!Number.isFinite(value) || value < least) return null;
  return value;
}
