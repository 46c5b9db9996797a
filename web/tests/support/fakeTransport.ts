// A scriptable stand-in for the shell's injected transport: calls stay pending
// until the test answers them, listeners are confirmed when the test says so,
// and events are delivered the way the shell would deliver them.
import type { BridgeTransport, EventHandler, Unlisten } from '../../src/lib/bridge/transport';

export interface PendingCall {
  command: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface Registration {
  event: string;
  handler: EventHandler;
  active: boolean;
}

export class FakeTransport implements BridgeTransport {
  calls: PendingCall[] = [];
  registrations: Registration[] = [];
  unlistenCount = 0;
  // When set, listen() answers only when confirmListeners() is called.
  deferListen = false;
  // When set, listen() fails with this reason.
  listenFailure: unknown = undefined;
  #waiting: Array<() => void> = [];

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.calls.push({ command, args, resolve, reject });
    });
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (this.listenFailure !== undefined) return Promise.reject(this.listenFailure);
    // The handler is live as soon as the request is made; only the
    // confirmation is delayed, as with a native round trip.
    const registration: Registration = { event, handler, active: true };
    this.registrations.push(registration);
    const unlisten = () => {
      if (registration.active) this.unlistenCount += 1;
      registration.active = false;
    };
    if (!this.deferListen) return Promise.resolve(unlisten);
    return new Promise((resolve) => this.#waiting.push(() => resolve(unlisten)));
  }

  confirmListeners(): void {
    const waiting = this.#waiting;
    this.#waiting = [];
    for (const confirm of waiting) confirm();
  }

  emit(event: string, payload: unknown): void {
    for (const registration of this.registrations) {
      if (registration.active && registration.event === event) registration.handler(payload);
    }
  }

  activeListeners(event?: string): number {
    return this.registrations.filter((r) => r.active && (event === undefined || r.event === event))
      .length;
  }
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}
