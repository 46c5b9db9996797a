// Texts of the status bar: overall status, progress percentage and transfer
// speeds.

export type GlobalStatus = 'syncing' | 'paused' | 'idle';

// The percentage of done items as the status bar writes it: a sliver of
// progress never reads as 0, small values keep one decimal, the rest is whole.
export function formatProgressPercent(completed: number, total: number): string {
  if (!(total > 0)) return '0';
  const raw = (completed / total) * 100;
  const p = Number.isFinite(raw) ? Math.min(100, Math.max(0, raw)) : 0;
  if (p > 0 && p < 1) return '0.1';
  if (p < 10) return p.toFixed(1);
  return String(Math.round(p));
}

// A speed given in KB/s (1 KB = 1024 bytes).
export function formatSpeed(kbps: number): string {
  const v = Number.isFinite(kbps) ? kbps : 0;
  if (v < 1) return '0 KB/s';
  if (v < 10) return `${v.toFixed(1)} KB/s`;
  if (v < 1024) return `${Math.round(v)} KB/s`;
  return `${(v / 1024).toFixed(1)} MB/s`;
}

// While a batch still runs its last bytes may all be counted (the file is
// being finished on the other side, or the run is settling): it never reads
// as done before the run has ended.
export function runningPercent(completed: number, total: number): string {
  const p = formatProgressPercent(completed, total);
  return p === '100' ? '99' : p;
}

export function statusText(status: GlobalStatus | string, completed: number, total: number): string {
  if (status === 'syncing') return `Syncing... ${runningPercent(completed, total)}%`;
  if (status === 'paused') return 'Paused';
  return 'All synced';
}

// Empty while nothing runs.
export function speedText(syncing: boolean, uploadKBps: number, downloadKBps: number): string {
  if (!syncing) return '';
  return `↑ ${formatSpeed(uploadKBps)}  ↓ ${formatSpeed(downloadKBps)}`;
}
