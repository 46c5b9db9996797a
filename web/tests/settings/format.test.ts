import { describe, expect, it } from 'vitest';
import {
  commonChannel,
  debugLogFileName,
  formatCountdown,
  formatLogSize,
  formatRecoverySize,
  lastPathComponent,
  presetValues,
} from '../../src/lib/settings/format';
import { packagesFor } from '../../src/lib/settings/links';

describe('countdown text', () => {
  it.each([
    [0, 'Now'],
    [-1, 'Now'],
    [1, '1s'],
    [59, '59s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3601, '60m 1s'],
  ])('%d seconds read %j', (secs, text) => {
    expect(formatCountdown(secs)).toBe(text);
  });
});

describe('size texts', () => {
  it.each([
    [0, '0 B'],
    [1000, '1000 B'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [1288490189, '1.2 GB'],
    [5 * 1024 ** 4, '5 TB'],
  ])('the recovery tab shows %d bytes as %j', (bytes, text) => {
    expect(formatRecoverySize(bytes)).toBe(text);
  });

  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1000, '1000 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10.0 MB'],
    [3 * 1024 ** 4, '3072.0 GB'],
  ])('the logs tab shows %d bytes as %j', (bytes, text) => {
    expect(formatLogSize(bytes)).toBe(text);
  });
});

describe('the notification master', () => {
  it.each([
    [['both', 'both', 'both', 'both', 'both'], 'both'],
    [['both', 'both', 'off', 'both', 'both'], ''],
    [['off', 'inapp', 'both', 'both', 'inapp'], ''],
  ])('of %j is %j', (values, common) => {
    expect(commonChannel(values)).toBe(common);
  });
});

describe('small helpers', () => {
  it('names the debug export by the time, without colons or dots', () => {
    expect(debugLogFileName(new Date('2026-03-01T09:05:07.123Z'))).toBe(
      'quorvane-debug-2026-03-01T09-05-07-123Z.log',
    );
  });

  it.each([
    ['/home/me/Photos', 'Photos'],
    ['C:\\Users\\me\\Docs', 'Docs'],
    ['/home/me/', ''],
    ['', ''],
  ])('the last component of %j is %j', (path, name) => {
    expect(lastPathComponent(path)).toBe(name);
  });

  it('shows preset values, an unknown profile as Balance', () => {
    expect(presetValues('Power Saving')).toEqual({
      transfers: 1,
      checkers: 2,
      tpsLimit: 2,
      jobPollIntervalMs: 15000,
      bufferSize: '8M',
    });
    expect(presetValues('Whatever')).toEqual(presetValues('Balance'));
  });

  it('offers packages for linux only, whatever the case', () => {
    expect(packagesFor('Linux')).toEqual(['AppImage', 'DEB', 'RPM']);
    expect(packagesFor('windows')).toEqual([]);
    expect(packagesFor(undefined)).toEqual([]);
  });
});
