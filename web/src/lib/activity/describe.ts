// How one activity entry is presented: the native writers word their entries
// in many ways, and the feed shows them in one.
import { providerName } from '../accounts/providers';
import type { ActivityEvent } from './types';

export type ActivityIconKey =
  | 'error'
  | 'warning'
  | 'settings'
  | 'rename'
  | 'move'
  | 'upload'
  | 'download'
  | 'delete'
  | 'create'
  | 'update'
  | 'sync'
  | 'file';

export interface TooltipEntry {
  label: string;
  value: string;
}

export interface ActivityPresentation {
  title: string;
  detail: string | null;
  iconKey: ActivityIconKey;
  categoryLabel: string;
  tooltipEntries: TooltipEntry[];
}

export const PRESENTATION_CACHE_LIMIT = 2000;

const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  sync: 'sync',
  file_change: 'change',
  safety: 'safety',
  account: 'account',
  system: 'system',
};

export function categoryLabel(category: string): string {
  return CATEGORY_LABELS[category] ?? category;
}

// Keeps both ends of a long text, which is where paths differ.
export function cutText(text: string, length: number): string {
  const chars = Array.from(text);
  if (chars.length <= length) return text;
  const n = Math.max(4, Math.floor((length - 1) / 2));
  return `${chars.slice(0, n).join('')}…${chars.slice(chars.length - n).join('')}`;
}

export interface FileFacts {
  lastComponent: string;
  shortName: string;
  extension: string | null;
}

export function fileFacts(path: string): FileFacts {
  const parts = path.replace(/\\/g, '/').split('/').filter((p) => p !== '');
  const lastComponent = parts.length > 0 ? parts[parts.length - 1] : path;
  const ext = /\.([\p{L}\p{N}]+)$/u.exec(lastComponent);
  return {
    lastComponent,
    shortName: cutText(lastComponent, 28),
    extension: ext ? ext[1].toLowerCase() : null,
  };
}

// "removed" holds "moved": a removal is no move.
const MOVED = /(?<!re)moved/;

export function titleKind(title: string): ActivityIconKey {
  const t = title.toLowerCase();
  if (t.includes('sync option')) return 'settings';
  if (t.includes('rename')) return 'rename';
  if (MOVED.test(t)) return 'move';
  if (t.includes('upload')) return 'upload';
  if (t.includes('download')) return 'download';
  if (t.includes('delete') || t.includes('removed')) return 'delete';
  if (t.includes('create') || t.includes('added')) return 'create';
  if (t.includes('update') || t.includes('modified') || t.includes('changed')) return 'update';
  if (t.includes('sync')) return 'sync';
  return 'file';
}

const AUTO_SYNC_NO_CHANGES = /^auto-sync\s*\((.*)\)\s*·\s*no changes(?: detected)?$/i;
const AUTO_SYNC_CHANGES = /^auto-sync\s*\((.*)\)\s*·\s*changes detected$/i;
const SCAN_NO_CHANGES = /^sync scan\s*·\s*no changes(?: detected)?$/i;
const SCAN_CHANGES = /^sync scan\s*·\s*changes detected$/i;

// Words the native side writes in Title Case after the first word
// ("Sync Started"); shown in the sentence case of every other title. Only
// these are lowered, so names inside titles keep their capitals.
const TITLE_CASE_WORDS =
  / (Started|Complete|Completed|Failed|Applied|Paused|Resumed|Added|Removed|Renamed|Cancelled|Stopped|Resolved|Detected|Error|Errors|Changes|Conflict|Conflicts)\b/g;

function sentenceCase(title: string): string {
  // Only plain titles ("Sync Started"), never ones with a name in brackets.
  if (/[(·:]/.test(title)) return title;
  return title.replace(TITLE_CASE_WORDS, (word) => word.toLowerCase());
}

export function normaliseTitle(title: string): string {
  const t = sentenceCase(title.trim());
  let m = AUTO_SYNC_NO_CHANGES.exec(t);
  if (m) return `Auto-sync (${m[1]}) · no changes detected`;
  m = AUTO_SYNC_CHANGES.exec(t);
  if (m) return `Auto-sync (${m[1]}) · changes detected`;
  if (SCAN_NO_CHANGES.test(t)) return 'Sync scan · no changes detected';
  if (SCAN_CHANGES.test(t)) return 'Sync scan · changes detected';
  return t;
}

const DETECTED_CHANGES = /Detected changes:\s*\+\s*(\d+)\s*~\s*(\d+)\s*-\s*(\d+)/;
const IGNORED_DURING_SCAN = /Ignored during scan:\s*(\d+)\s*files?\s*,\s*(\d+)\s*folders?/;

export function normaliseDetail(detail: string | null | undefined): string | null {
  const d = (detail ?? '').trim();
  if (d === '') return null;
  const pieces: string[] = [];
  const changes = DETECTED_CHANGES.exec(d);
  if (changes) pieces.push(`Changes: +${changes[1]} ~${changes[2]} -${changes[3]}`);
  const ignored = IGNORED_DURING_SCAN.exec(d);
  if (ignored) pieces.push(`Ignored: ${ignored[1]} files, ${ignored[2]} folders`);
  return pieces.length > 0 ? pieces.join(' · ') : d;
}

interface SideCounts {
  created: number;
  updated: number;
  deleted: number;
  renamed: number;
}

function sideCounts(detail: string, side: 'Local' | 'Remote'): SideCounts | null {
  const m = new RegExp(
    `${side} side:\\s*\\+(\\d+)\\s*created\\s*,\\s*~(\\d+)\\s*updated\\s*,\\s*-(\\d+)\\s*deleted(?:\\s*,\\s*r(\\d+)\\s*renamed)?`,
    'i',
  ).exec(detail);
  if (!m) return null;
  return { created: +m[1], updated: +m[2], deleted: +m[3], renamed: m[4] === undefined ? 0 : +m[4] };
}

// The rows of a presentation; a label seen before gets " 2", " 3", ...
class Rows {
  readonly entries: TooltipEntry[] = [];
  readonly #seen = new Map<string, number>();

  add(label: string, value: string): void {
    const count = (this.#seen.get(label) ?? 0) + 1;
    this.#seen.set(label, count);
    this.entries.push({ label: count === 1 ? label : `${label} ${count}`, value });
  }
}

const COUNT_PATTERNS: ReadonlyArray<[RegExp, string]> = [
  [/\+\s*(\d+)\s*created/i, 'Created'],
  [/~\s*(\d+)\s*updated/i, 'Updated'],
  [/-\s*(\d+)\s*deleted/i, 'Deleted'],
  [/r(\d+)\s*renamed/i, 'Renamed'],
];

const ACCOUNT_DETAIL = /^Name: (.*)\nProvider: (.*)\nRemote: (.*)$/;

// "Name/Provider/Remote" details of account entries: the name the user chose
// and the provider's own name show; the worker's remote name is a detail.
function describeAccount(detail: string | null, rows: Rows): { detail: string } | null {
  const m = detail === null ? null : ACCOUNT_DETAIL.exec(detail);
  if (!m) return null;
  const [, name, provider, remote] = m.map((p) => p.trim());
  rows.add('Remote', remote);
  return { detail: `${name} · ${providerName(provider)}` };
}

function addDetailRows(rows: Rows, detail: string): void {
  const lines = detail
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  for (const line of lines) {
    const changed = /^changed (\d+) options?$/i.exec(line);
    if (changed) {
      rows.add('Changed options', changed[1]);
      continue;
    }
    const syncing = /^Syncing (\d+) files?\.\.\.$/.exec(line);
    if (syncing) {
      rows.add('Files', syncing[1]);
      continue;
    }
    const colon = line.indexOf(':');
    let label = 'Detail';
    let value = line;
    if (colon > 0 && colon < line.length - 1) {
      label = line.slice(0, colon).trim();
      value = line.slice(colon + 1).trim();
    }
    if (label.toLowerCase() === 'examples') {
      const examples = value
        .split('|')
        .map((p) => p.trim())
        .filter((p) => p !== '');
      if (examples.length > 0) {
        for (const example of examples) rows.add('Example', example);
        continue;
      }
    }
    const lowerLabel = label.toLowerCase();
    if (lowerLabel.includes('side') || lowerLabel.includes('changes')) {
      const counts = COUNT_PATTERNS.flatMap(([re, name]) => {
        const m = re.exec(value);
        return m ? [[name, m[1]] as const] : [];
      });
      if (counts.length > 0) {
        for (const [name, n] of counts) rows.add(`${label} ${name}`, n);
        continue;
      }
    }
    rows.add(label, value);
  }
}

// The text after the first "<word>:" (any case) on its line, trimmed.
function afterMarker(detail: string, marker: string): string {
  const at = detail.toLowerCase().indexOf(marker);
  if (at < 0) return '';
  const rest = detail.slice(at + marker.length);
  const end = rest.indexOf('\n');
  return (end < 0 ? rest : rest.slice(0, end)).trim();
}

function formatTime(timestamp: string): string {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? timestamp : date.toLocaleString();
}

interface Handled {
  title: string;
  detail: string | null;
}

function describeSyncApplied(lowerTitle: string, detail: string | null, rows: Rows): Handled | null {
  if (!lowerTitle.includes('sync applied') || detail === null) return null;
  const local = sideCounts(detail, 'Local');
  const remote = sideCounts(detail, 'Remote');
  if (!local || !remote) return null;
  const uploads = remote.created + remote.updated;
  const downloads = local.created + local.updated;
  const deletes = local.deleted + remote.deleted;
  const renames = local.renamed + remote.renamed;
  rows.add('Uploads', String(uploads));
  rows.add('Downloads', String(downloads));
  rows.add('Deletes', String(deletes));
  rows.add('Renames', String(renames));
  return {
    title: `Sync complete · ↑${uploads} ↓${downloads} −${deletes} ↻${renames}`,
    detail: 'Uploads and downloads completed successfully.',
  };
}

function describeLocalChange(lowerTitle: string, detail: string | null, rows: Rows): Handled | null {
  if (detail === null) return null;
  if (!['local file', 'local folder', 'local item'].some((w) => lowerTitle.includes(w))) return null;
  const lowerDetail = detail.toLowerCase();
  if (lowerDetail.includes('from:') && lowerDetail.includes('to:')) {
    const from = afterMarker(detail, 'from:');
    const to = afterMarker(detail, 'to:');
    if (from === '' || to === '') return null;
    const facts = fileFacts(to);
    rows.add('From', from);
    rows.add('To', to);
    if (facts.extension) rows.add('Type', facts.extension.toUpperCase());
    return {
      title: `${MOVED.test(lowerTitle) ? 'Move' : 'Rename'} · ${facts.shortName}`,
      detail: `${cutText(from, 42)} → ${cutText(to, 42)}`,
    };
  }
  const facts = fileFacts(detail);
  const verb = lowerTitle.includes('created')
    ? 'Create'
    : lowerTitle.includes('deleted')
      ? 'Delete'
      : lowerTitle.includes('updated')
        ? 'Update'
        : 'Change';
  rows.add('Path', detail);
  if (facts.extension) rows.add('Type', facts.extension.toUpperCase());
  return { title: `${verb} · ${facts.shortName}`, detail: cutText(detail, 52) };
}

const cache = new Map<string, ActivityPresentation>();

function cacheKey(e: ActivityEvent): string {
  return [e.id, e.timestamp, e.level, e.category, e.syncPairId ?? '', e.title, e.detail ?? ''].join(
    '|',
  );
}

// Drops every cached presentation (tests).
export function clearPresentationCache(): void {
  cache.clear();
}

export function presentationCacheSize(): number {
  return cache.size;
}

export function describeActivityEvent(event: ActivityEvent): ActivityPresentation {
  const key = cacheKey(event);
  const cached = cache.get(key);
  if (cached) return cached;

  let title = normaliseTitle(event.title ?? '');
  let detail = normaliseDetail(event.detail);
  const iconKey: ActivityIconKey =
    event.level === 'error' ? 'error' : event.level === 'warning' ? 'warning' : titleKind(title);
  const label = categoryLabel(event.category);
  const rows = new Rows();
  rows.add('Time', formatTime(event.timestamp));
  rows.add('Category', label);

  const lowerTitle = title.toLowerCase();
  const handled =
    describeSyncApplied(lowerTitle, detail, rows) ?? describeLocalChange(lowerTitle, detail, rows);
  const account = handled ? null : describeAccount(detail, rows);
  if (handled) {
    title = handled.title;
    detail = handled.detail;
  } else if (account) {
    detail = account.detail;
  } else if (detail !== null) {
    addDetailRows(rows, detail);
  }
  if (event.syncPairId) rows.add('Sync Pair', event.syncPairId);

  const presentation: ActivityPresentation = {
    title,
    detail,
    iconKey,
    categoryLabel: label,
    tooltipEntries: rows.entries,
  };
  if (cache.size >= PRESENTATION_CACHE_LIMIT) {
    const oldest = cache.keys().next();
    if (!oldest.done) cache.delete(oldest.value);
  }
  cache.set(key, presentation);
  return presentation;
}
