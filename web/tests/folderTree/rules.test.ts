// The tick rules of the folder tree over an account's pairs, nested pairs
// included.
import { describe, expect, it } from 'vitest';
import {
  capRootEntries,
  checkState,
  deriveSets,
  enclosingPair,
  ignoredInTree,
  localPathUnder,
  planStop,
  planToggle,
  toggleRequest,
  type FolderNode,
} from '../../src/lib/folderTree/rules';
import { buildIgnoreMatcher } from '../../src/lib/ignore/matcher';
import type { SyncPair } from '../../src/stores/syncPairs.svelte';
import { syncPair } from '../support/pairs';

function pair(id: string, cloud: string, isActive: boolean, extra: Partial<SyncPair> = {}): SyncPair {
  return syncPair({
    id,
    localPath: `/home/u/${cloud === '' ? 'All' : cloud}`,
    remotePath: `work:${cloud}`,
    isActive,
    ...extra,
  });
}

const dir = (path: string): FolderNode => ({ path, name: path.split('/').pop()!, isDir: true, size: 0 });
const file = (path: string): FolderNode => ({ ...dir(path), isDir: false, size: 10 });

describe('check state', () => {
  // Docs synced; Docs/Old left out; Docs/Tax synced on its own with other
  // options; Music/Live synced below an unsynced folder; Docs/Old/Keep
  // synced by its own pair inside the left-out folder.
  const pairs = [
    pair('docs', 'Docs', true),
    pair('old', 'Docs/Old', false),
    pair('tax', 'Docs/Tax', true, { syncMode: 'one_way' }),
    pair('live', 'Music/Live', true),
    pair('keep', 'Docs/Old/Keep', true),
  ];
  const { syncedPaths, excludedPaths } = deriveSets(pairs, new Set(['Docs/Drafts']));

  it.each([
    ['a synced folder with a left-out folder inside is mixed', dir('Docs'), null, 'indeterminate'],
    ['a folder inside a synced folder is ticked', dir('Docs/Letters'), null, true],
    ['a file inside a synced folder is ticked', file('Docs/a.txt'), null, true],
    ['a left-out folder with a synced pair inside is mixed', dir('Docs/Old'), null, 'indeterminate'],
    ['an entry in a left-out folder is unticked', file('Docs/Old/b.txt'), null, false],
    ['an inner pair in a left-out folder syncs its folder', dir('Docs/Old/Keep'), null, true],
    ['a pending exclusion is unticked', dir('Docs/Drafts'), null, false],
    ['an unsynced folder with a synced folder inside is mixed', dir('Music'), null, 'indeterminate'],
    ['an unsynced folder is unticked', dir('Video'), null, false],
    ['an active inner pair is ticked', dir('Docs/Tax'), null, true],
    [
      'loaded children all synced: ticked',
      dir('Docs/Tax'),
      [file('Docs/Tax/1'), file('Docs/Tax/2')],
      true,
    ],
    ['loaded children, none synced: unticked', dir('Video'), [dir('Video/x')], false],
  ] as const)('%s', (_name, node, children, expected) => {
    expect(
      checkState({ node, ignored: false, syncedPaths, excludedPaths, loadedChildren: children }),
    ).toBe(expected);
  });

  it('an ignored entry is unticked whatever its pairs say', () => {
    expect(
      checkState({ node: file('Docs/x.log'), ignored: true, syncedPaths, excludedPaths, loadedChildren: null }),
    ).toBe(false);
  });

  it('a folder whose loaded children are partly synced individually is mixed', () => {
    const sets = deriveSets([pair('p1', 'Top/A', true)], new Set());
    expect(
      checkState({
        node: dir('Top'),
        ignored: false,
        ...sets,
        loadedChildren: [dir('Top/A'), dir('Top/B')],
      }),
    ).toBe('indeterminate');
  });

  it('marks inner pairs whose compared options differ as customized', () => {
    const sets = deriveSets(
      [...pairs, pair('same', 'Docs/Same', true, { versioningEnabled: true })],
      new Set(),
    );
    expect([...sets.customizedPaths].sort()).toEqual(['Docs/Tax']);
    expect(sets.activeMappings.map((m) => m.cloudPath)).toEqual([
      'Docs',
      'Docs/Tax',
      'Music/Live',
      'Docs/Old/Keep',
      'Docs/Same',
    ]);
  });
});

describe('toggle rules', () => {
  const pairs = [
    pair('docs', 'Docs', true),
    pair('old', 'Docs/Old', false),
    pair('tax', 'Docs/Tax', true),
    pair('solo', 'Solo', false),
  ];
  const { syncedPaths, excludedPaths } = deriveSets(pairs, new Set());
  const plan = (path: string, node: FolderNode = dir(path)) => {
    const state = checkState({ node, ignored: false, syncedPaths, excludedPaths, loadedChildren: null });
    return planToggle(toggleRequest(path, state, syncedPaths, excludedPaths), pairs);
  };

  it.each([
    ['ticking a left-out folder in a synced folder removes its inactive pair', 'Docs/Old', { kind: 'include', removePairId: 'old', activatePairId: null }],
    ['ticking a switched-off top-level pair switches it on', 'Solo', { kind: 'include', removePairId: null, activatePairId: 'solo' }],
    ['ticking inside a left-out folder changes no pair', 'Docs/Old/x', { kind: 'include', removePairId: null, activatePairId: null }],
    ['ticking an unsynced folder opens the mapping dialog', 'Video', { kind: 'map' }],
    ['unticking a folder synced itself asks first', 'Docs/Tax', { kind: 'confirmStop' }],
  ] as const)('%s', (_name, path, expected) => {
    expect(plan(path)).toEqual(expected);
  });

  it('unticking a folder synced through its parent leaves it out with the parent', () => {
    expect(plan('Docs/Letters')).toEqual({ kind: 'exclude', from: pairs[0] });
    expect(plan('Docs/Tax/2024')).toEqual({ kind: 'exclude', from: pairs[2] });
  });

  it('a mixed folder asks to be ticked', () => {
    // Docs is mixed (a left-out folder inside): ticking it changes nothing.
    const req = toggleRequest('Docs', 'indeterminate', syncedPaths, excludedPaths);
    expect(req).toMatchObject({ nextChecked: true, explicitSynced: true });
    expect(planToggle(req, pairs)).toEqual({ kind: 'none' });
    const unticked = toggleRequest('Docs', true, syncedPaths, excludedPaths);
    expect(planToggle(unticked, pairs)).toEqual({ kind: 'confirmStop' });
  });

  it('stopping switches an inner pair off and removes a top-level one', () => {
    expect(planStop('Docs/Tax', pairs)).toEqual({ pair: pairs[2], switchOff: true });
    expect(planStop('Docs', pairs)).toEqual({ pair: pairs[0], switchOff: false });
  });

  it('places an inner pair below its enclosing pair, with its separator', () => {
    expect(enclosingPair('Docs/Tax/2024/q1', pairs)?.id).toBe('tax');
    expect(enclosingPair('Docs', pairs)).toBeNull();
    expect(localPathUnder(pairs[0], 'Docs/Letters/2024')).toBe('/home/u/Docs/Letters/2024');
    const windows = pair('w', 'Docs', true, { localPath: 'C:\\Users\\me\\Sync\\' });
    expect(localPathUnder(windows, 'Docs/a/b')).toBe('C:\\Users\\me\\Sync\\a\\b');
  });
});

describe('ignore marking in the tree', () => {
  const m = buildIgnoreMatcher(true, '');
  const ignored = (path: string, roots: string[] = []) =>
    ignoredInTree(path, new Set(roots), (r) => m.isIgnored(r));

  it('marks what lies in an ignored folder, not the folder', () => {
    expect(ignored('proj/node_modules')).toBe(false);
    expect(ignored('proj/node_modules/a/b.js')).toBe(true);
    expect(ignored('x.pyc')).toBe(true);
  });

  it('matches relative to the pair that syncs the entry', () => {
    const anchored = buildIgnoreMatcher(true, 'docs/*.md');
    const test = (path: string, roots: string[]) =>
      ignoredInTree(path, new Set(roots), (r) => anchored.isIgnored(r));
    expect(test('docs/a.md', [])).toBe(true);
    // Synced by a pair at "docs", the engine sees "a.md": not ignored.
    expect(test('docs/a.md', ['docs'])).toBe(false);
    // A pair's own folder is never ignored.
    expect(ignored('build', ['build'])).toBe(false);
  });
});

describe('root cap', () => {
  it('keeps the first 2,000 root entries and says how many there were', () => {
    const items = Array.from({ length: 2345 }, (_, i) => i);
    const { shown, notice } = capRootEntries(items, 'work');
    expect(shown).toEqual(items.slice(0, 2000));
    expect(notice).toEqual({
      title: 'Large folder truncated',
      detail: 'Showing the first 2,000 of 2,345 items in "work". Syncing still includes everything.',
    });
    expect(capRootEntries(items.slice(0, 2000), 'work')).toEqual({ shown: items.slice(0, 2000), notice: null });
  });
});
