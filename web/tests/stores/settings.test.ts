/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_IGNORE_PATTERNS } from '../../src/lib/ignorePatterns';
import { uiLog } from '../../src/lib/log';
import { setTransport } from '../../src/lib/bridge/transport';
import {
  DEFAULT_SETTINGS,
  readStoredValue,
  useSettingsStore,
  type SettingKey,
} from '../../src/stores/settings.svelte';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeTransport, settle } from '../support/fakeTransport';

let fake: FakeTransport;
let logs: LogLine[];

beforeEach(() => {
  logs = captureConsole();
  fake = new FakeTransport();
  setTransport(fake);
});

async function answer(value: unknown) {
  await settle();
  fake.calls.at(-1)!.resolve(value);
  await settle();
}

describe('the page defaults', () => {
  it('has 39 keys', () => {
    expect(Object.keys(DEFAULT_SETTINGS)).toHaveLength(39);
  });

  it('ships the same built-in ignore list as the native side, in order', () => {
    const source = readFileSync(
      resolve(import.meta.dirname, '../../../src/sync_engine/ignore.cpp'),
      'utf8',
    );
    const block = source.slice(source.indexOf('kBuiltInPatterns'), source.indexOf('};'));
    const native = [...block.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
    expect(native).toHaveLength(96);
    expect(DEFAULT_IGNORE_PATTERNS).toEqual(native);
    expect(DEFAULT_SETTINGS.syncIgnorePatterns).toBe(native.join('\n'));
  });
});

describe('reading stored texts by the type of the default', () => {
  it.each<[SettingKey, string, unknown]>([
    ['minimizeToTray', 'true', true],
    ['minimizeToTray', 'false', false],
    ['minimizeToTray', '1', false],
    ['minimizeToTray', 'TRUE', false],
    ['minimizeToTray', '', false],
    ['uploadLimitKBps', '256', 256],
    ['uploadLimitKBps', '', 0],
    ['uploadLimitKBps', '   ', 0],
    ['uploadLimitKBps', '1e3', 1000],
    ['language', '', ''],
    ['notifyOnSyncStart', 'both', 'both'],
  ])('%s = %j reads as %j', (key, text, expected) => {
    expect(readStoredValue(key, text)).toEqual(expected);
  });

  it('reads a number key holding text that is not a number as NaN', () => {
    expect(readStoredValue('trashRetentionDays', 'abc')).toBeNaN();
  });
});

describe('loadSettings', () => {
  it('applies the stored rows, keeps defaults for the rest and ignores foreign keys', async () => {
    const store = useSettingsStore();
    const done = store.loadSettings();
    expect(fake.calls.map((c) => c.command)).toEqual(['settings_get_all']);
    await answer({
      debugLogEnabled: '1',
      autoCheckForUpdates: 'false',
      trashRetentionDays: 'abc',
      uploadLimitKBps: '',
      logLevel: 'debug',
      rcloneMemoryLimitMb: '900',
      syncGlobalPaused: 'true',
    });
    await done;
    expect(store.settings.debugLogEnabled).toBe(false);
    expect(store.settings.autoCheckForUpdates).toBe(false);
    expect(store.settings.trashRetentionDays).toBeNaN();
    expect(store.settings.uploadLimitKBps).toBe(0);
    expect(store.settings.logLevel).toBe('debug');
    expect(store.settings.maxActiveNotifications).toBe(4);
    expect(store.settings).not.toHaveProperty('rcloneMemoryLimitMb');
    expect(store.settings).not.toHaveProperty('syncGlobalPaused');
    expect(store.persistedGlobalPause).toBe(true);
  });

  it.each([
    ['true', true],
    ['TRUE', false],
    ['false', false],
    [undefined, false],
  ])('takes syncGlobalPaused %j as paused=%j, like the native start-up', async (text, paused) => {
    const store = useSettingsStore();
    const done = store.loadSettings();
    await answer(text === undefined ? {} : { syncGlobalPaused: text });
    await done;
    expect(store.persistedGlobalPause).toBe(paused);
  });

  it('keeps the defaults and warns when the load fails', async () => {
    const store = useSettingsStore();
    const done = store.loadSettings();
    await settle();
    fake.calls[0].reject('Pool error: timed out waiting for connection');
    await done;
    expect(store.settings).toEqual(DEFAULT_SETTINGS);
    const warning = logs.find((l) => l.message === 'loadSettings failed, using defaults');
    expect(warning).toMatchObject({ level: 'warn', scope: 'settings-store' });
  });

  it('feeds the page logger its debug flag', async () => {
    const store = useSettingsStore();
    uiLog.debug('test', 'before');
    const done = store.loadSettings();
    await answer({ debugLogEnabled: 'true' });
    await done;
    uiLog.debug('test', 'after');
    expect(logs.filter((l) => l.scope === 'test').map((l) => l.message)).toEqual(['after']);
  });
});

describe('updateSetting', () => {
  it.each<[SettingKey, boolean | number | string, string]>([
    ['uploadLimitKBps', 256, '256'],
    ['minimizeToTray', false, 'false'],
    ['debugLogEnabled', true, 'true'],
    ['logLevel', 'warn', 'warn'],
  ])('shows %s at once and sends it as the text %j', async (key, value, text) => {
    const store = useSettingsStore();
    const done = store.updateSetting(key, value as never);
    expect(store.settings[key]).toBe(value);
    await answer(null);
    await done;
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['settings_update', { key, value: text }],
    ]);
  });

  it('keeps the new value on screen when the write fails, and logs the key', async () => {
    const store = useSettingsStore();
    const done = store.updateSetting('trashRetentionDays', 90);
    await settle();
    fake.calls[0].reject('Sqlite error: disk I/O error');
    await done;
    expect(store.settings.trashRetentionDays).toBe(90);
    const error = logs.find((l) => l.message === 'updateSetting failed');
    expect(error?.data).toEqual({ key: 'trashRetentionDays', error: 'Sqlite error: disk I/O error' });
  });

  it.each([NaN, Infinity])('never sends %s: the value on screen stays as it was', async (bad) => {
    const store = useSettingsStore();
    await store.updateSetting('globalMaxDeletionGuard', bad);
    expect(fake.calls).toEqual([]);
    expect(store.settings.globalMaxDeletionGuard).toBe(50);
  });
});

describe('resetAllSettings', () => {
  it('empties the table, then re-applies launch-at-login and the debug log, in that order', async () => {
    const store = useSettingsStore();
    store.settings.launchAtStartup = false;
    store.settings.debugLogEnabled = true;
    store.settings.uploadLimitKBps = 300;
    const done = store.resetAllSettings();
    for (let i = 0; i < 3; i += 1) await answer(null);
    await done;
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['settings_reset_all', {}],
      ['settings_update', { key: 'launchAtStartup', value: 'true' }],
      ['settings_update', { key: 'debugLogEnabled', value: 'false' }],
    ]);
    expect(store.settings).toEqual(DEFAULT_SETTINGS);
  });

  it('stops at the first failure, leaves the state and throws to the caller', async () => {
    const store = useSettingsStore();
    store.settings.uploadLimitKBps = 300;
    const done = store.resetAllSettings();
    await answer(null);
    fake.calls[1].reject('Pool error: timed out waiting for connection');
    await expect(done).rejects.toBe('Pool error: timed out waiting for connection');
    expect(fake.calls).toHaveLength(2);
    expect(store.settings.uploadLimitKBps).toBe(300);
    expect(logs.some((l) => l.level === 'error' && l.message === 'resetAllSettings failed')).toBe(
      true,
    );
  });
});
