// The activity exports: plain text, JSON and a self-contained HTML page.
import type { ActivityEvent } from './types';

export type ExportFormat = 'txt' | 'json' | 'html';

export const EXPORT_FORMATS: readonly ExportFormat[] = ['txt', 'json', 'html'];

export function exportText(events: readonly ActivityEvent[]): string {
  const lines: string[] = [];
  for (const e of events) {
    lines.push(`[${e.timestamp}] ${e.level.toUpperCase()} · ${e.category}`);
    lines.push(`Title: ${e.title}`);
    if (e.detail) lines.push(`Detail: ${e.detail}`);
    if (e.accountId) lines.push(`Account ID: ${e.accountId}`);
    if (e.syncPairId) lines.push(`Sync Pair ID: ${e.syncPairId}`);
    if (e.relatedBatchId) lines.push(`Batch ID: ${e.relatedBatchId}`);
    lines.push('---');
  }
  return lines.join('\n');
}

export function exportJson(events: readonly ActivityEvent[], exportedAt: string): string {
  return JSON.stringify({ exportedAt, count: events.length, events }, null, 2);
}

export function escapeHtml(value: string): string {
  return value
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const STYLE_RULES = [
  'body { font-family: Inter, system-ui, sans-serif; margin: 20px; color: #1f2937; }',
  'h1 { margin: 0 0 8px 0; font-size: 1.25rem; }',
  'p.meta { margin: 0 0 16px 0; color: #6b7280; font-size: 0.9rem; }',
  'table { border-collapse: collapse; width: 100%; font-size: 0.875rem; }',
  'th, td { border: 1px solid #e5e7eb; padding: 8px; vertical-align: top; text-align: left; }',
  'th { background: #f9fafb; }',
  'pre { margin: 0; white-space: pre-wrap; word-break: break-word; font-family: inherit; }',
];

const HEAD_CELLS = [
  'Timestamp',
  'Level',
  'Category',
  'Title',
  'Detail',
  'Account ID',
  'Sync Pair ID',
  'Batch ID',
];

const pad = (n: number) => ' '.repeat(n);
const orDash = (value: string | null) => (value ? escapeHtml(value) : '—');

function row(e: ActivityEvent): string {
  const cells = [
    escapeHtml(e.timestamp),
    escapeHtml(e.level),
    escapeHtml(e.category),
    escapeHtml(e.title),
    e.detail ? `<pre>${escapeHtml(e.detail)}</pre>` : '—',
    orDash(e.accountId),
    orDash(e.syncPairId),
    orDash(e.relatedBatchId),
  ];
  return [
    `${pad(8)}<tr>`,
    ...cells.map((c) => `${pad(10)}<td>${c}</td>`),
    `${pad(8)}</tr>`,
  ].join('\n');
}

// Every value from the log is escaped: an entry's title or id can hold
// anything its writer put there.
export function exportHtml(events: readonly ActivityEvent[], generatedAt: string): string {
  const lines = [
    '<!doctype html>',
    '<html lang="en">',
    '<head>',
    `${pad(2)}<meta charset="utf-8" />`,
    `${pad(2)}<meta name="viewport" content="width=device-width, initial-scale=1" />`,
    `${pad(2)}<title>Quorvane Activity Export</title>`,
    `${pad(2)}<style>`,
    ...STYLE_RULES.map((r) => `${pad(4)}${r}`),
    `${pad(2)}</style>`,
    '</head>',
    '<body>',
    `${pad(2)}<h1>Quorvane Activity Export</h1>`,
    `${pad(2)}<p class="meta">Generated: ${escapeHtml(generatedAt)} · Events: ${events.length}</p>`,
    `${pad(2)}<table>`,
    `${pad(4)}<thead>`,
    `${pad(6)}<tr>`,
    ...HEAD_CELLS.map((c) => `${pad(8)}<th>${c}</th>`),
    `${pad(6)}</tr>`,
    `${pad(4)}</thead>`,
    `${pad(4)}<tbody>`,
    ...events.map(row),
    `${pad(4)}</tbody>`,
    `${pad(2)}</table>`,
    '</body>',
    '</html>',
  ];
  return lines.join('\n');
}

export function buildExport(
  format: ExportFormat,
  events: readonly ActivityEvent[],
  now: Date,
): string {
  const iso = now.toISOString();
  if (format === 'txt') return exportText(events);
  if (format === 'json') return exportJson(events, iso);
  return exportHtml(events, iso);
}

// "quorvane-activity-2026-03-01T10-00-00-000Z.txt"
export function exportFileName(format: ExportFormat, now: Date): string {
  return `quorvane-activity-${now.toISOString().replace(/[:.]/g, '-')}.${format}`;
}
