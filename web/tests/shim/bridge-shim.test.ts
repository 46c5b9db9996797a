// The script the desktop shell injects (kept in the shell's sources as a raw
// string literal between R"JS( and )JS") against a stand-in for WebKit's
// message handler, and the page's bridge client running on top of it: the
// two halves of the transport contract tested together.
/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { invokeCommand, InvokeTimeoutError } from '../../src/lib/bridge/invoke';
import { ListenerGroup } from '../../src/lib/bridge/events.svelte';
import type { BridgeTransport } from '../../src/lib/bridge/transport';
import { captureConsole } from '../support/consoleCapture';
import { settle } from '../support/fakeTransport';

type Native = (message: string) => unknown;
let native: Native = () => Promise.reject(new Error('no native side'));
const posted: unknown[] = [];

interface Shim extends BridgeTransport {
  __emit(event: string, payload: unknown): void;
}
let shim: Shim;

function injectedScript(): string {
  const source = readFileSync(
    resolve(import.meta.dirname, '../../../src/app/bridge_script.cpp'),
    'utf8',
  );
  const start = source.indexOf('R"JS(');
  const end = source.indexOf(')JS"', start);
  if (start < 0 || end < 0) throw new Error('bridge_script.cpp no longer holds the script as R"JS(...)JS"');
  return source.slice(start + 'R"JS('.length, end);
}
const shimSource = injectedScript();

beforeAll(() => {
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      quorvane: {
        postMessage: (message: string) => {
          posted.push(JSON.parse(message));
          return native(message);
        },
      },
    },
  };
  (0, eval)(shimSource);
  shim = window.__QUORVANE__ as Shim;
});

afterEach(() => {
  posted.length = 0;
  vi.useRealTimers();
});

function reply(envelope: unknown): Native {
  return () => Promise.resolve(JSON.stringify(envelope));
}

describe('bridge shim calls', () => {
  it('posts the command and its arguments as JSON text', async () => {
    native = reply({ ok: true, value: [{ id: 'a1' }] });
    await expect(shim.invoke('account_list', {})).resolves.toEqual([{ id: 'a1' }]);
    await shim.invoke('settings_update', { key: 'language', value: 'en' });
    expect(posted).toEqual([
      { cmd: 'account_list', args: {} },
      { cmd: 'settings_update', args: { key: 'language', value: 'en' } },
    ]);
  });

  it.each([
    { name: 'a result', native: reply({ ok: true, value: { n: 1 } }), ok: true, value: { n: 1 } },
    { name: 'no result', native: reply({ ok: true }), ok: true, value: null },
    { name: 'a command error', native: reply({ ok: false, error: 'Command nope not found' }), ok: false, value: 'Command nope not found' },
    { name: 'a failure of the channel', native: () => Promise.reject(new Error('web view closed')), ok: false, value: 'web view closed' },
    { name: 'a channel that throws', native: () => { throw new Error('no handler'); }, ok: false, value: 'no handler' },
  ])('unwraps $name', async ({ native: answer, ok, value }) => {
    native = answer;
    const outcome = await shim.invoke('account_list', {}).then(
      (v) => ({ ok: true, value: v }),
      (reason) => ({ ok: false, value: reason }),
    );
    expect(outcome).toEqual({ ok, value });
  });

  it.each([
    { name: 'an error that is not a text', native: reply({ ok: false, error: { code: 3 } }) },
    { name: 'a reply that is not JSON', native: () => Promise.resolve('<html>') },
    { name: 'a reply without envelope', native: reply([1, 2]) },
  ])('rejects $name with a text', async ({ native: answer }) => {
    native = answer;
    const reason = await shim.invoke('account_list', {}).then(
      () => 'fulfilled',
      (r: unknown) => r,
    );
    expect(typeof reason).toBe('string');
    expect(reason).not.toBe('fulfilled');
  });

  it('rejects arguments that cannot become JSON with a text', async () => {
    native = reply({ ok: true, value: null });
    const reason = await shim.invoke('logs_query', { limit: 10n }).catch((r: unknown) => r);
    expect(typeof reason).toBe('string');
    expect(posted).toEqual([]);
  });

  it('cannot be replaced by the page, and a second injection changes nothing', () => {
    const before = window.__QUORVANE__;
    expect(() => {
      (window as unknown as Record<string, unknown>).__QUORVANE__ = {};
    }).toThrow();
    (0, eval)(shimSource);
    expect(window.__QUORVANE__).toBe(before);
  });
});

describe('bridge shim events', () => {
  it('delivers payloads to the listeners of that name until they unlisten', async () => {
    const seen: unknown[] = [];
    const unlisten = (await shim.listen('sync:progress', (p) => seen.push(p))) as () => void;
    shim.__emit('sync:progress', { done: 1 });
    shim.__emit('sync:complete', { done: 2 });
    unlisten();
    unlisten();
    shim.__emit('sync:progress', { done: 3 });
    expect(seen).toEqual([{ done: 1 }]);
  });

  it('keeps calling the other handlers when one throws', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const stops = [
      await shim.listen('activity:changed', () => {
        throw new Error('bad handler');
      }),
      await shim.listen('activity:changed', () => seen.push('second')),
    ] as Array<() => void>;
    shim.__emit('activity:changed', { source: 'sync' });
    expect(seen).toEqual(['second']);
    stops.forEach((stop) => stop());
    vi.clearAllTimers();
  });

  it('does not call a handler ended by an earlier handler of the same occurrence', async () => {
    const seen: string[] = [];
    let stopSecond: () => void = () => {};
    const stopFirst = (await shim.listen('sync:error', () => {
      seen.push('first');
      stopSecond();
    })) as () => void;
    stopSecond = (await shim.listen('sync:error', () => seen.push('second'))) as () => void;
    shim.__emit('sync:error', { message: 'x' });
    expect(seen).toEqual(['first']);
    stopFirst();
  });

  it('refuses a listener without a handler', () => {
    expect(() => shim.listen('sync:start', undefined as unknown as () => void)).toThrow();
  });
});

describe('bridge client over the shim', () => {
  it('gives the command error text to the caller as a plain string', async () => {
    captureConsole();
    native = reply({ ok: false, error: 'command account_rename missing required key newName' });
    await expect(invokeCommand('account_rename', { id: 'a1' }, 'accounts-store')).rejects.toBe(
      'command account_rename missing required key newName',
    );
  });

  it('times out a native side that never answers', async () => {
    captureConsole();
    vi.useFakeTimers();
    native = () => new Promise(() => {});
    const outcome = invokeCommand('update_check', {}, 'update-store').catch((r: unknown) => r);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await outcome).toBeInstanceOf(InvokeTimeoutError);
  });

  it('ends listeners of a disposed group in the page', async () => {
    captureConsole();
    const seen: unknown[] = [];
    const group = new ListenerGroup('sync-store');
    await group.add('sync:complete', (p) => seen.push(p));
    shim.__emit('sync:complete', 1);
    group.dispose();
    shim.__emit('sync:complete', 2);
    await settle();
    expect(seen).toEqual([1]);
  });
});
