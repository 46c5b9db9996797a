import { describe, expect, it } from 'vitest';
import {
  formatProgressPercent,
  formatSpeed,
  speedText,
  statusText,
} from '../../src/lib/statusFormat';

describe('status bar percentage', () => {
  it.each([
    [1, 300, '0.1'],
    [3, 200, '1.5'],
    [150, 1000, '15'],
    [0, 0, '0'],
    [5, -1, '0'],
    [0, 10, '0.0'],
    [999, 1000, '100'],
    [1996, 20000, '10.0'],
    [7, 5, '100'],
    [-3, 5, '0.0'],
  ])('%i of %i reads %s', (completed, total, text) => {
    expect(formatProgressPercent(completed, total)).toBe(text);
  });
});

describe('status bar speeds', () => {
  it.each([
    [0, '0 KB/s'],
    [0.5, '0 KB/s'],
    [1, '1.0 KB/s'],
    [9.96, '10.0 KB/s'],
    [10, '10 KB/s'],
    [1023.4, '1023 KB/s'],
    [1024, '1.0 MB/s'],
    [1536, '1.5 MB/s'],
    [NaN, '0 KB/s'],
  ])('%d KB/s is written %s', (kbps, text) => {
    expect(formatSpeed(kbps)).toBe(text);
  });

  it('shows both directions only while a sync runs', () => {
    expect(speedText(true, 2, 1536)).toBe('↑ 2.0 KB/s  ↓ 1.5 MB/s');
    expect(speedText(false, 2, 1536)).toBe('');
  });
});

describe('status text', () => {
  it.each([
    ['syncing', 3, 200, 'Syncing... 1.5%'],
    ['syncing', 200, 200, 'Syncing... 99%'],
    ['syncing', 1999, 2000, 'Syncing... 99%'],
    ['paused', 3, 200, 'Paused'],
    ['idle', 0, 0, 'All synced'],
    ['unknown', 0, 0, 'All synced'],
  ])('%s reads %s', (status, completed, total, text) => {
    expect(statusText(status, completed, total)).toBe(text);
  });
});
