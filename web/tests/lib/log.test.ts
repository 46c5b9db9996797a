import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatLogLine, setDebugFlagSource, uiLog } from '../../src/lib/log';
import { captureConsole } from '../support/consoleCapture';

afterEach(() => setDebugFlagSource(() => false));

describe('uiLog', () => {
  it('formats the time, the scope and the message', () => {
    const line = formatLogLine('sync-store', 'invoke:start', new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)));
    expect(line).toBe('[2026-01-02T03:04:05.678Z] [sync-store] invoke:start');
  });

  it('maps each level to its console output and passes data separately', () => {
    const logs = captureConsole();
    setDebugFlagSource(() => true);
    uiLog.debug('a', 'one', { x: 1 });
    uiLog.info('b', 'two');
    uiLog.warn('c', 'three', null);
    uiLog.error('d', 'four', 0);
    expect(logs.map((l) => [l.level, l.scope, l.message, l.argCount, l.data])).toEqual([
      ['debug', 'a', 'one', 2, { x: 1 }],
      ['info', 'b', 'two', 1, undefined],
      ['warn', 'c', 'three', 2, null],
      ['error', 'd', 'four', 2, 0],
    ]);
  });

  it.each([
    { name: 'the flag is off', source: () => false },
    { name: 'the settings cannot be read', source: () => { throw new Error('not loaded'); } },
    { name: 'the flag is not a boolean', source: () => 'true' as unknown as boolean },
  ])('drops debug lines when $name, keeps the others', ({ source }) => {
    const logs = captureConsole();
    setDebugFlagSource(source);
    uiLog.debug('s', 'hidden');
    uiLog.info('s', 'shown');
    expect(logs.map((l) => l.message)).toEqual(['shown']);
  });

  it('writes data as JSON text, never as "[object Object]"', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const cycle: Record<string, unknown> = { name: 'loop' };
    cycle.self = cycle;
    uiLog.error('s', 'plain', { pairId: 'p1', err: 'gone' });
    uiLog.error('s', 'thrown', new Error('boom'));
    uiLog.error('s', 'nested', { error: new TypeError('bad'), size: 10n });
    uiLog.error('s', 'cycle', cycle);
    uiLog.error('s', 'text', 'Pool error');
    expect(spy.mock.calls.map((call) => call[1])).toEqual([
      '{"pairId":"p1","err":"gone"}',
      '{"name":"Error","message":"boom"}',
      '{"error":{"name":"TypeError","message":"bad"},"size":"10"}',
      '{"name":"loop","self":"[circular]"}',
      '"Pool error"',
    ]);
  });

  it('never throws, even when the console does', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {
      throw new Error('console gone');
    });
    expect(() => uiLog.error('s', 'still fine')).not.toThrow();
  });
});
