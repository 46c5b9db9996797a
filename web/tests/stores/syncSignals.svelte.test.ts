// Change signals of the running-sync list, counted by an effect the way a
// view would observe them.
import { flushSync } from 'svelte';
import { beforeEach, expect, it } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { useSyncStore } from '../../src/stores/sync.svelte';
import { FakeBackend } from '../fake-backend/backend';

let backend: FakeBackend;
beforeEach(() => {
  backend = new FakeBackend();
  setTransport(backend);
});

const progress = (extra: Record<string, unknown> = {}) => ({
  batchId: 'b1',
  syncPairId: 'p1',
  currentFile: 'a.txt',
  direction: 'to_remote',
  completed: 1,
  total: 4,
  speed: 2048,
  ...extra,
});

it('signals once per progress event that changes something, and smooths on every one', async () => {
  const sync = useSyncStore();
  await sync.initEventListeners();
  let signals = 0;
  const stop = $effect.root(() => {
    $effect(() => {
      void sync.activeSyncs;
      signals += 1;
    });
  });
  flushSync();
  expect(signals).toBe(1);

  backend.emit('sync:progress', progress());
  flushSync();
  expect(signals).toBe(2);
  expect(sync.uploadSpeedKBps).toBe(2);

  backend.emit('sync:progress', progress({ speed: 0 }));
  flushSync();
  expect(signals).toBe(3);
  expect(sync.uploadSpeedKBps).toBeCloseTo(1.3, 10);

  backend.emit('sync:progress', progress({ speed: 0 }));
  flushSync();
  expect(signals).toBe(3);
  expect(sync.uploadSpeedKBps).toBeCloseTo(0.845, 10);

  backend.emit('sync:progress', progress({ speed: 0, completed: 2 }));
  flushSync();
  expect(signals).toBe(4);
  stop();
});
