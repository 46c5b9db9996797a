import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ListenerGroup, listenEvent } from '../../src/lib/bridge/events.svelte';
import { setTransport } from '../../src/lib/bridge/transport';
import { setDebugFlagSource } from '../../src/lib/log';
import { captureConsole, type LogLine } from '../support/consoleCapture';
import { FakeTransport, settle } from '../support/fakeTransport';
import ListenerHost from './fixtures/ListenerHost.svelte';

let fake: FakeTransport;
let logs: LogLine[];

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  logs = captureConsole();
  setDebugFlagSource(() => true);
});

afterEach(() => {
  setTransport(null);
  setDebugFlagSource(() => false);
});

describe('listenEvent', () => {
  it('hands only the payload to the handler and logs the listener life', async () => {
    const seen: unknown[] = [];
    const unlisten = await listenEvent('sync:complete', (p) => seen.push(p), 'activity-feed');
    fake.emit('sync:complete', { pairId: 'p1' });
    fake.emit('sync:error', { pairId: 'p1' });
    unlisten();
    fake.emit('sync:complete', { pairId: 'p2' });

    expect(seen).toEqual([{ pairId: 'p1' }]);
    expect(logs.map((l) => [l.scope, l.message, l.data])).toEqual([
      ['activity-feed', 'listen:start', { event: 'sync:complete' }],
      ['activity-feed', 'listen:event', { event: 'sync:complete' }],
      ['activity-feed', 'listen:stop', { event: 'sync:complete' }],
    ]);
  });

  it('rejects when the listener cannot be set up', async () => {
    fake.listenFailure = 'event bus gone';
    await expect(listenEvent('sync:error', () => {}, 'sync-store')).rejects.toBe('event bus gone');
  });

  it('writes no debug lines while the debug log is off', async () => {
    setDebugFlagSource(() => false);
    const unlisten = await listenEvent('activity:changed', () => {}, 'activity-feed');
    fake.emit('activity:changed', { source: 'sync' });
    unlisten();
    expect(logs).toEqual([]);
  });
});

describe('ListenerGroup', () => {
  it('ends every listener in the order they were added, once', async () => {
    const group = new ListenerGroup('sync-store');
    await group.add('sync:progress', () => {});
    await group.add('sync:complete', () => {});
    expect(fake.activeListeners()).toBe(2);

    group.dispose();
    group.dispose();
    expect(fake.activeListeners()).toBe(0);
    expect(fake.unlistenCount).toBe(2);
    const stops = logs.filter((l) => l.message === 'listen:stop').map((l) => l.data);
    expect(stops).toEqual([{ event: 'sync:progress' }, { event: 'sync:complete' }]);
  });

  it('ends a listener confirmed after dispose on arrival, and never runs its handler', async () => {
    fake.deferListen = true;
    const handler = vi.fn();
    const group = new ListenerGroup('activity-feed');
    const added = group.add('sync:start', handler);

    group.dispose();
    // The transport already delivers to the handler it was given.
    fake.emit('sync:start', { pairId: 'p1' });
    expect(fake.activeListeners('sync:start')).toBe(1);

    fake.confirmListeners();
    await added;
    expect(fake.activeListeners('sync:start')).toBe(0);
    fake.emit('sync:start', { pairId: 'p2' });
    expect(handler).not.toHaveBeenCalled();
  });

  it('subscribes and unsubscribes at once after dispose', async () => {
    const group = new ListenerGroup('sync-store');
    group.dispose();
    await group.add('sync:error', () => {});
    expect(fake.registrations).toHaveLength(1);
    expect(fake.activeListeners()).toBe(0);
  });

  it('logs a listener that cannot be set up and still fulfils', async () => {
    fake.listenFailure = 'no such window';
    const group = new ListenerGroup('activity-feed');
    await expect(group.add('activity:changed', () => {})).resolves.toBeUndefined();
    const warning = logs.find((l) => l.level === 'warn');
    expect(warning?.scope).toBe('activity-feed');
    expect(warning?.message).toBe("Failed to listen for 'activity:changed'");
    expect(warning?.data).toBe('no such window');
  });

  it('needs disposing by hand outside a reactive scope', async () => {
    const group = new ListenerGroup('sync-store');
    await group.add('sync:progress', () => {});
    expect(group.disposed).toBe(false);
    expect(fake.activeListeners()).toBe(1);
    group.dispose();
  });

  it('ends with the reactive scope it was created in', async () => {
    let group: ListenerGroup | undefined;
    const cleanup = $effect.root(() => {
      group = new ListenerGroup('folder-tree');
    });
    await group!.add('sync:complete', () => {});
    expect(fake.activeListeners()).toBe(1);

    cleanup();
    expect(group!.disposed).toBe(true);
    expect(fake.activeListeners()).toBe(0);
  });
});

describe('ListenerGroup in a component', () => {
  function mountHost() {
    const host = mount(ListenerHost, { target: document.body });
    flushSync();
    return { host, payloads: host.received(), group: () => host.listenerGroup() };
  }

  it('stops listening when the component unmounts', async () => {
    const { host, payloads } = mountHost();
    await settle();
    fake.emit('sync:progress', { done: 1 });
    expect(payloads).toEqual([{ done: 1 }]);

    unmount(host);
    expect(fake.activeListeners()).toBe(0);
    fake.emit('sync:progress', { done: 2 });
    expect(payloads).toEqual([{ done: 1 }]);
  });

  it('ends a listener confirmed after the component is gone', async () => {
    fake.deferListen = true;
    const { host, payloads, group } = mountHost();
    unmount(host);
    expect(group().disposed).toBe(true);

    fake.emit('sync:progress', { done: 1 });
    fake.confirmListeners();
    await settle();
    expect(fake.activeListeners()).toBe(0);
    expect(payloads).toEqual([]);
  });
});
