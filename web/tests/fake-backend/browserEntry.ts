// Bundled into one script that runs in the page before any of its own
// scripts, in place of the shell's injected transport. The browser tests
// hand the seed in as window.__QV_FAKE_SEED__ and steer the backend through
// window.__qvFake (switches, events, state).
import { FakeBackend, type FakeSeed } from './backend';

declare global {
  interface Window {
    __QV_FAKE_SEED__?: FakeSeed;
    __qvFake?: FakeBackend;
  }
}

const backend = new FakeBackend(window.__QV_FAKE_SEED__ ?? {});
window.__qvFake = backend;
Object.defineProperty(window, '__QUORVANE__', {
  value: Object.freeze({
    invoke: (command: string, args: Record<string, unknown>) => backend.invoke(command, args),
    listen: (event: string, handler: (payload: unknown) => void) => backend.listen(event, handler),
  }),
  writable: false,
  configurable: false,
});
