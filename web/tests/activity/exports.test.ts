/// <reference types="node" />
import { readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { buildExport, exportFileName, type ExportFormat } from '../../src/lib/activity/export';
import { entry } from './entries';

const golden = (name: string) => resolve(import.meta.dirname, 'golden', name);

const EVENTS = [
  entry({
    id: 'e3',
    timestamp: '2026-03-01T10:05:00.250+00:00',
    level: 'error',
    category: 'sync',
    accountId: 'acc<1>',
    syncPairId: 'pair"2"',
    title: 'Sync Failed <script>alert(1)</script>',
    detail: "1 operation(s) failed: a & b\nsecond line with 'quotes'",
    relatedBatchId: "batch'3'&",
  }),
  entry({
    id: 'e2',
    timestamp: '2026-03-01T10:00:00+00:00',
    level: 'warning',
    category: 'file_change',
    title: 'Local file deleted',
    detail: '',
  }),
  entry({ id: 'e1', timestamp: '2026-02-28T09:00:00+00:00', title: 'Account added · Work' }),
];

const NOW = new Date('2026-03-02T08:09:10.123Z');

describe('activity exports', () => {
  it.each(['txt', 'json', 'html'] as ExportFormat[])('%s matches its golden file byte for byte', (format) => {
    const text = buildExport(format, EVENTS, NOW);
    if (process.env.QV_WRITE_GOLDEN === '1') writeFileSync(golden(`activity.${format}`), text);
    expect(text).toBe(readFileSync(golden(`activity.${format}`), 'utf8'));
  });

  it('escapes every value of the HTML page', () => {
    const html = buildExport('html', EVENTS, NOW);
    for (const raw of ['<script>', 'acc<1>', 'pair"2"', "batch'3'&", "'quotes'", 'a & b']) {
      expect(html).not.toContain(raw);
    }
    expect(html).toContain('<td>acc&lt;1&gt;</td>');
    expect(html).toContain('<td>pair&quot;2&quot;</td>');
    expect(html).toContain('<td>batch&#39;3&#39;&amp;</td>');
  });

  it('names the file after the time', () => {
    expect(exportFileName('html', NOW)).toBe('quorvane-activity-2026-03-02T08-09-10-123Z.html');
  });
});
