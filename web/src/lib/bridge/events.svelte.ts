import { uiLog } from '../log';
import { transport, type EventHandler, type Unlisten } from './transport';

// Listens to a native event. Fulfils with an unlisten function once the
// listener is in place; rejects when it cannot be set up.
export async function listenEvent(
  event: string,
  handler: EventHandler,
  scope: string,
): Promise<Unlisten> {
  const data = { event };
  uiLog.debug(scope, 'listen:start', data);
  const stop = await transport().listen(event, (payload) => {
    uiLog.debug(scope, 'listen:event', data);
    handler(payload);
  });
  return () => {
    uiLog.debug(scope, 'listen:stop', data);
    stop();
  };
}

// Owns a set of listeners that end together. Setting up a listener takes a
// round trip, so the owner may be gone before it is confirmed: a listener
// confirmed after dispose() is ended on arrival, and no handler of the group
// runs after dispose() whatever the transport still delivers.
export class ListenerGroup {
  readonly #scope: string;
  #unlisteners: Unlisten[] = [];
  #disposed = false;

  constructor(scope: string) {
    this.#scope = scope;
    // Created while a component sets up (or inside any effect), the group ends
    // with that scope, so a component's listeners end when it unmounts.
    // Outside a reactive scope the rune throws and the owner disposes by hand.
    try {
      $effect.pre(() => () => this.dispose());
    } catch {
      // Not inside a reactive scope.
    }
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  // Always fulfils; a listener that cannot be set up is logged and skipped.
  async add(event: string, handler: EventHandler): Promise<void> {
    try {
      const unlisten = await listenEvent(
        event,
        (payload) => {
          if (!this.#disposed) handler(payload);
        },
        this.#scope,
      );
      if (this.#disposed) unlisten();
      else this.#unlisteners.push(unlisten);
    } catch (reason) {
      uiLog.warn(this.#scope, `Failed to listen for '${event}'`, reason);
    }
  }

  dispose(): void {
    this.#disposed = true;
    const unlisteners = this.#unlisteners;
    this.#unlisteners = [];
    for (const unlisten of unlisteners) {
      try {
        unlisten();
      } catch (reason) {
        // One broken listener must not keep the others alive.
        uiLog.warn(this.#scope, 'Failed to stop listening', reason);
      }
    }
  }
}
