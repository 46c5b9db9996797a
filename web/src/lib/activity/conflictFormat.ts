// How the conflict dialog writes sizes, times and hashes.
import { formatDateTime } from '../dateFormat';

export function formatConflictSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const kb = bytes / 1024;
  if (kb < 1024) return `${kb.toFixed(1)} KB`;
  return `${(kb / 1024).toFixed(1)} MB`;
}

export function formatConflictTime(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return formatDateTime(date.getTime());
}

export function formatConflictHash(hash: string | null | undefined): string {
  const h = hash ?? '';
  return h.length <= 12 ? h : `${h.slice(0, 6)}...${h.slice(-6)}`;
}

// The names of the hash kinds the worker reports ("sha1:..."); others are
// shown as the worker names them.
const HASH_KINDS: Readonly<Record<string, string>> = {
  md5: 'MD5',
  sha1: 'SHA-1',
  sha256: 'SHA-256',
  quickxor: 'QuickXorHash',
  dropbox: 'Dropbox hash',
  crc32: 'CRC-32',
};

// A stored hash split into its kind and its shortened value. The engine
// keeps a file's local hash as bare BLAKE3 hex; the cloud's hashes carry
// their kind in front ("sha1:7c4a..."), so the two sides may differ in kind.
export function describeHash(hash: string | null | undefined): { kind: string; value: string } {
  const h = hash ?? '';
  if (h === '') return { kind: '', value: '' };
  const colon = h.indexOf(':');
  if (colon < 0) return { kind: 'BLAKE3', value: formatConflictHash(h) };
  const name = h.slice(0, colon).toLowerCase();
  return { kind: HASH_KINDS[name] ?? name, value: formatConflictHash(h.slice(colon + 1)) };
}

const TEXT_EXTENSIONS = new Set([
  'txt', 'md', 'json', 'xml', 'csv', 'yaml', 'yml', 'toml', 'html', 'css', 'js', 'ts', 'vue', 'py', 'rs', 'go',
]);

export function offersDiff(path: string): boolean {
  const dot = path.lastIndexOf('.');
  const ext = (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
  return TEXT_EXTENSIONS.has(ext);
}
