// The framework's opener of local paths and the remote item ids of the
// fake native side. Like the native opener it opens and shows only local
// paths that exist inside a pair's folder or the archive; what it opened is
// kept in order. Web addresses go to opener_open_url (preferences.ts).
import type { FakeBackend, FakeCommands } from './backend';

export interface LocationSeed {
  // Local paths that exist.
  existing?: string[];
  // Remote item ids by "remote:path".
  itemIds?: Record<string, { id: string; isDir: boolean }>;
}

export interface LocationState {
  existing: string[];
  itemIds: Record<string, { id: string; isDir: boolean }>;
  opened: Array<{ how: 'path' | 'reveal'; target: string }>;
}

export const FAKE_ARCHIVE = '/home/u/.quorvane-trash';

export function locationState(seed: LocationSeed | undefined): LocationState {
  const copy = JSON.parse(JSON.stringify(seed ?? {})) as LocationSeed;
  return { existing: copy.existing ?? [], itemIds: copy.itemIds ?? {}, opened: [] };
}

function insideRoots(b: FakeBackend, path: string): boolean {
  const roots = [FAKE_ARCHIVE, ...b.state.pairs.map((p) => String(p.localPath))];
  return roots.some((r) => {
    const base = r.replace(/\/+$/, '');
    return path === base || path.startsWith(`${base}/`);
  });
}

function openable(b: FakeBackend, path: string): boolean {
  return !path.split('/').includes('..') && insideRoots(b, path) && b.state.locations.existing.includes(path);
}

export const LOCATION_COMMANDS: FakeCommands = {
  opener_open_path: {
    keys: ['path'],
    body: (b, a) => {
      const path = String(a.path);
      if (!openable(b, path)) throw `Not allowed to open path ${path}`;
      b.state.locations.opened.push({ how: 'path', target: path });
      return null;
    },
  },
  opener_reveal: {
    keys: ['path'],
    body: (b, a) => {
      const path = String(a.path);
      if (!openable(b, path)) throw `Not allowed to reveal path ${path}`;
      b.state.locations.opened.push({ how: 'reveal', target: path });
      return null;
    },
  },
  opener_open_local: {
    keys: ['path'],
    body: (b, a) => {
      const path = String(a.path);
      if (path.split('/').includes('..') || !insideRoots(b, path)) {
        throw `Not allowed to open path ${path}`;
      }
      // Up to the nearest existing part, never above the pair's folder.
      for (let at = path; insideRoots(b, at); at = at.slice(0, Math.max(at.lastIndexOf('/'), 0))) {
        if (!b.state.locations.existing.includes(at)) continue;
        // The fake knows no file types: a name with an extension is a file.
        const isFile = /\.[^/.]+$/.test(at.slice(at.lastIndexOf('/') + 1));
        b.state.locations.opened.push({ how: isFile ? 'reveal' : 'path', target: at });
        return at;
      }
      throw `Not found: ${path}`;
    },
  },
  sync_resolve_remote_item_id: {
    keys: ['remote', 'path'],
    body: (b, a) => b.state.locations.itemIds[`${String(a.remote)}${String(a.path)}`] ?? null,
  },
};
