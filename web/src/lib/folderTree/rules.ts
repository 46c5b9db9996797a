// What the folder tree shows for each entry and what a click on its box
// does, as plain functions over the account's pairs.
//
// Nested pairs: the engine leaves every pair nested inside another out of
// the outer pair's sync. An inactive inner pair is therefore a folder left
// out, and an active inner pair is a folder synced by that inner pair only,
// with its own options. The tree shows exactly that: the deepest pair (or
// pending exclusion) at or above an entry decides whether it is synced.
import type { SyncPair } from '../../stores/syncPairs.svelte';

export interface FolderNode {
  path: string;
  name: string;
  isDir: boolean;
  size: number;
}

// The native listing entry, as far as the tree reads it.
export interface ListItem {
  Name: string;
  IsDir: boolean;
  Size?: number;
}

export const IGNORED_TEXT =
  'Ignored by Sync Ignore Patterns. Disable it in Settings > Sync > Ignore noisy system & build artifacts.';

export type CheckState = boolean | 'indeterminate';

export interface ActiveMapping {
  cloudPath: string;
  localPath: string;
}

export interface DerivedSets {
  syncedPaths: Set<string>;
  excludedPaths: Set<string>;
  customizedPaths: Set<string>;
  activeMappings: ActiveMapping[];
}

export interface ToggleRequest {
  path: string;
  nextChecked: boolean;
  explicitSynced: boolean;
  inheritedSynced: boolean;
  excluded: boolean;
}

// The options an inner pair compares with its enclosing pair; the
// versioning fields do not count.
export const COMPARED_OPTIONS = [
  'syncMode',
  'deletionPolicy',
  'changeDetection',
  'maxDeletionGuard',
  'conflictResolution',
] as const;

// The part of a remote path after the first ":", the whole text without one.
export function pairCloudPath(remotePath: string): string {
  const colon = remotePath.indexOf(':');
  return colon < 0 ? remotePath : remotePath.slice(colon + 1);
}

// Whether `path` lies strictly inside `outer`. The remote's root ("")
// holds every other path, as it does for the engine.
export function liesInside(path: string, outer: string): boolean {
  if (outer === '') return path !== '';
  return path.startsWith(`${outer}/`);
}

const atOrInside = (path: string, outer: string) => path === outer || liesInside(path, outer);

export function childPath(parent: string, name: string): string {
  return parent === '' ? name : `${parent}/${name}`;
}

export function toFolderNodes(parentPath: string, items: readonly ListItem[]): FolderNode[] {
  return items.map((item) => ({
    path: childPath(parentPath, item.Name),
    name: item.Name,
    isDir: item.IsDir === true,
    size: typeof item.Size === 'number' ? item.Size : 0,
  }));
}

function differsInOptions(a: SyncPair, b: SyncPair): boolean {
  return COMPARED_OPTIONS.some((key) => a[key] !== b[key]);
}

// The active pair with the longest cloud path strictly above `path`.
export function enclosingPair(path: string, pairs: readonly SyncPair[]): SyncPair | null {
  let best: SyncPair | null = null;
  let bestLength = -1;
  for (const pair of pairs) {
    if (!pair.isActive) continue;
    const cloud = pairCloudPath(pair.remotePath);
    if (liesInside(path, cloud) && cloud.length > bestLength) {
      best = pair;
      bestLength = cloud.length;
    }
  }
  return best;
}

export function deriveSets(
  pairs: readonly SyncPair[],
  pendingExclusions: ReadonlySet<string>,
): DerivedSets {
  const syncedPaths = new Set<string>();
  const inactive = new Set<string>();
  const activeMappings: ActiveMapping[] = [];
  for (const pair of pairs) {
    const cloud = pairCloudPath(pair.remotePath);
    if (pair.isActive) {
      activeMappings.push({ cloudPath: cloud, localPath: pair.localPath });
      if (!pendingExclusions.has(cloud)) syncedPaths.add(cloud);
    } else {
      inactive.add(cloud);
    }
  }
  // An active pair next to an inactive one of the same cloud path still
  // syncs it; an exclusion the user asked for wins until its pair exists.
  const excludedPaths = new Set<string>(pendingExclusions);
  for (const cloud of inactive) if (!syncedPaths.has(cloud)) excludedPaths.add(cloud);

  const customizedPaths = new Set<string>();
  for (const pair of pairs) {
    if (!pair.isActive) continue;
    const outer = enclosingPair(pairCloudPath(pair.remotePath), pairs);
    if (outer && differsInOptions(pair, outer)) customizedPaths.add(pairCloudPath(pair.remotePath));
  }
  return { syncedPaths, excludedPaths, customizedPaths, activeMappings };
}

// Whether the deepest synced or excluded path at or above `path` is a
// synced one.
export function coverage(
  path: string,
  syncedPaths: ReadonlySet<string>,
  excludedPaths: ReadonlySet<string>,
): { synced: boolean; excluded: boolean } {
  let depth = -1;
  let synced = false;
  let excluded = false;
  const consider = (outer: string, isSynced: boolean) => {
    if (!atOrInside(path, outer)) return;
    // Deeper wins; at the same path an exclusion wins.
    if (outer.length > depth || (outer.length === depth && !isSynced)) {
      depth = outer.length;
      synced = isSynced;
      excluded = !isSynced;
    }
  };
  for (const s of syncedPaths) consider(s, true);
  for (const e of excludedPaths) consider(e, false);
  return { synced, excluded };
}

const anyInside = (set: ReadonlySet<string>, path: string) =>
  [...set].some((other) => liesInside(other, path));

export interface CheckInput {
  node: FolderNode;
  ignored: boolean;
  syncedPaths: ReadonlySet<string>;
  excludedPaths: ReadonlySet<string>;
  // The children when the folder's listing is loaded, else null.
  loadedChildren: readonly FolderNode[] | null;
}

export function checkState(input: CheckInput): CheckState {
  const { node, ignored, syncedPaths, excludedPaths, loadedChildren } = input;
  if (ignored) return false;
  const own = coverage(node.path, syncedPaths, excludedPaths);
  if (node.isDir) {
    if (own.synced && anyInside(excludedPaths, node.path)) return 'indeterminate';
    if (!own.synced && anyInside(syncedPaths, node.path)) return 'indeterminate';
    if (loadedChildren && loadedChildren.length > 0) {
      const synced = loadedChildren.filter(
        (c) => coverage(c.path, syncedPaths, excludedPaths).synced,
      ).length;
      if (synced === loadedChildren.length) return true;
      if (synced > 0) return 'indeterminate';
    }
  }
  return own.synced;
}

// What a click on the box asks for.
export function toggleRequest(
  path: string,
  state: CheckState,
  syncedPaths: ReadonlySet<string>,
  excludedPaths: ReadonlySet<string>,
): ToggleRequest {
  return {
    path,
    nextChecked: state !== true,
    explicitSynced: syncedPaths.has(path),
    inheritedSynced: [...syncedPaths].some((s) => liesInside(path, s)),
    excluded: coverage(path, syncedPaths, excludedPaths).excluded,
  };
}

export type ToggleAction =
  // Ticked inside an excluded folder: the exclusion at `path` goes; an
  // inactive pair of exactly `path` is removed (its folder is covered by
  // the enclosing pair again) or switched on.
  | { kind: 'include'; removePairId: string | null; activatePairId: string | null }
  | { kind: 'map' }
  | { kind: 'confirmStop' }
  | { kind: 'exclude'; from: SyncPair }
  | { kind: 'none' };

export function planToggle(request: ToggleRequest, pairs: readonly SyncPair[]): ToggleAction {
  const { path, nextChecked, explicitSynced, inheritedSynced, excluded } = request;
  if (nextChecked) {
    if (excluded) {
      const inactive = pairs.find((p) => !p.isActive && pairCloudPath(p.remotePath) === path);
      if (!inactive) return { kind: 'include', removePairId: null, activatePairId: null };
      return inheritedSynced
        ? { kind: 'include', removePairId: inactive.id, activatePairId: null }
        : { kind: 'include', removePairId: null, activatePairId: inactive.id };
    }
    if (!explicitSynced && !inheritedSynced) return { kind: 'map' };
    return { kind: 'none' };
  }
  if (explicitSynced) return { kind: 'confirmStop' };
  if (inheritedSynced) {
    const from = enclosingPair(path, pairs);
    return from ? { kind: 'exclude', from } : { kind: 'none' };
  }
  return { kind: 'none' };
}

// What "Stop Syncing" does to the pair of exactly `path`: switched off when
// an enclosing pair covers the folder (it stays left out of that pair),
// removed otherwise.
export function planStop(
  path: string,
  pairs: readonly SyncPair[],
): { pair: SyncPair | null; switchOff: boolean } {
  const exact = pairs.filter((p) => pairCloudPath(p.remotePath) === path);
  const pair = exact.find((p) => p.isActive) ?? exact[0] ?? null;
  return { pair, switchOff: enclosingPair(path, pairs) !== null };
}

// The local path of `path` under its enclosing pair: the pair's folder
// joined with the part of `path` below the pair's cloud path.
export function localPathUnder(outer: SyncPair, path: string): string {
  const cloud = pairCloudPath(outer.remotePath);
  const relative = cloud === '' ? path : path.slice(cloud.length + 1);
  const sep = outer.localPath.includes('\\') ? '\\' : '/';
  const base = outer.localPath.replace(/[\\/]+$/, '');
  return `${base}${sep}${relative.replaceAll('/', sep)}`;
}

// The fields of a pair for `path` that takes its enclosing pair's options.
export function pairFromEnclosing(
  outer: SyncPair,
  remoteName: string,
  path: string,
  isActive: boolean,
): Omit<SyncPair, 'id' | 'createdAt' | 'updatedAt'> {
  return {
    accountId: outer.accountId,
    localPath: localPathUnder(outer, path),
    remotePath: `${remoteName}:${path}`,
    syncMode: outer.syncMode,
    deletionPolicy: outer.deletionPolicy,
    changeDetection: outer.changeDetection,
    maxDeletionGuard: outer.maxDeletionGuard,
    conflictResolution: outer.conflictResolution,
    versioningEnabled: outer.versioningEnabled,
    versioningMaxVersions: outer.versioningMaxVersions,
    isActive,
  };
}

// `set` without `path` and everything inside it.
export function withoutSubtree(set: ReadonlySet<string>, path: string): Set<string> {
  return new Set([...set].filter((p) => !atOrInside(p, path)));
}

// An entry is ignored when its path, relative to the pair that would sync
// it, is ignored or lies in an ignored folder. `isIgnored` is the matcher.
export function ignoredInTree(
  path: string,
  syncRoots: ReadonlySet<string>,
  isIgnored: (relative: string) => boolean,
): boolean {
  let root = '';
  let rootLength = -1;
  for (const r of syncRoots) {
    if (atOrInside(path, r) && r.length > rootLength) {
      root = r;
      rootLength = r.length;
    }
  }
  const relative = rootLength < 0 || root === '' ? path : path === root ? '' : path.slice(root.length + 1);
  if (relative === '') return false;
  const segments = relative.split('/');
  for (let n = 1; n <= segments.length; n += 1) {
    if (isIgnored(segments.slice(0, n).join('/'))) return true;
  }
  return false;
}

// The root listing shows at most this many entries; children are not capped.
export const ROOT_ENTRY_CAP = 2000;

// The entries the root shows, and the warning when some were left out.
export function capRootEntries<T>(
  items: readonly T[],
  remoteName: string,
): { shown: T[]; notice: { title: string; detail: string } | null } {
  if (items.length <= ROOT_ENTRY_CAP) return { shown: [...items], notice: null };
  return {
    shown: items.slice(0, ROOT_ENTRY_CAP),
    notice: {
      title: 'Large folder truncated',
      detail: `Showing the first ${ROOT_ENTRY_CAP.toLocaleString()} of ${items.length.toLocaleString()} items in "${remoteName}". Syncing still includes everything.`,
    },
  };
}

export function formatSize(bytes: number): string {
  const KB = 1024;
  if (bytes < KB) return `${bytes} B`;
  if (bytes < KB * KB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < KB * KB * KB) return `${(bytes / (KB * KB)).toFixed(1)} MB`;
  return `${(bytes / (KB * KB * KB)).toFixed(1)} GB`;
}
