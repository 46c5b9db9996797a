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

const TEXT_EXTENSIONS = new Set([
  'txt', 'md', 'json', 'xml', 'csv', 'yaml', 'yml', 'toml', 'html', 'css', 'js', 'ts', 'vue', 'py', 'rs', 'go',
]);

export function offersDiff(path: string): boolean {
  const dot = path.lastIndexOf('.');
  const ext = (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
  return TEXT_EXTENSIONS.has(ext);
}
