// The one seam between the page and the native side.
//
// The desktop shell injects a small script into the main window at document
// start, in the top frame only, before any script of the page runs. That
// script defines `window.__QUORVANE__`, an object with exactly the two
// members of `BridgeTransport` below. Everything else of the page reaches the
// native side through `invokeCommand` and `listenEvent`, which call
// `transport()` on every use, so tests swap the native side with
// `setTransport`.
//
// Contract of `window.__QUORVANE__`
// ---------------------------------
// invoke(command, args) -> Promise
//   `command` is the snake_case command name, `args` a plain object whose
//   keys are the command's camelCase argument keys ({} for a command without
//   arguments). The native dispatcher answers every call exactly once with an
//   envelope, and the injected script unwraps it:
//     {"ok": true,  "value": <JSON>}  -> the promise fulfils with the value
//                                        (null for a command without result)
//     {"ok": false, "error": "text"}  -> the promise rejects with the text
//                                        itself: a plain string, never an
//                                        Error object
//   Dispatcher failures travel the same way ("Command {} not found",
//   "command {} missing required key {}", "invalid args `{}` for command
//   `{}`: {}"). When the message cannot even be handed to the native side the
//   promise rejects with a string too. Calls are independent: any number may
//   be in flight and their answers may arrive in any order.
//
// listen(event, handler) -> unlisten, or a promise of unlisten
//   Registers `handler` for every later occurrence of the named event
//   ("sync:progress", ...); the handler receives only the payload (the
//   event's JSON value). The returned function ends that one registration; it
//   takes no argument, returns nothing, may be called any number of times,
//   and once it has returned the handler is never called again, not even for
//   an occurrence that was already queued. Handlers of one event run one at a
//   time in registration order; a handler that throws does not keep the
//   others from running. `listen` throws (or its promise rejects) when the
//   listener cannot be set up.
//
// Wire protocol between the injected script and the shell (WebKitGTK); the
// script itself is the shell's (src/app/bridge_script.cpp), and
// tests/shim/bridge-shim.test.ts runs this page's client on top of it:
//   - calls: the script posts the text JSON.stringify({cmd, args}) to the
//     script message handler "quorvane", registered with a reply; the shell
//     replies with the envelope above as JSON text, which the script parses.
//     A malformed reply rejects with a text as well.
//   - events: the shell calls `window.__QUORVANE__.__emit(name, payload)` in
//     the page with the event name and the parsed payload; the script hands
//     the payload to the handlers of that name. Occurrences nobody listens to
//     are dropped page-side, so the shell emits without knowing the listeners.
//   `__emit` is the script's own entry point and not part of
//   `BridgeTransport`; the page never calls it.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

export interface BridgeTransport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUORVANE__?: BridgeTransport;
  }
}

export const BRIDGE_UNAVAILABLE = 'The native command bridge is not available';

// Outside the desktop window (a plain browser during development) there is no
// injected transport: every call fails with a text, like any failed command,
// so the page degrades instead of crashing.
const unavailable: BridgeTransport = {
  invoke: () => Promise.reject(BRIDGE_UNAVAILABLE),
  listen: () => Promise.reject(BRIDGE_UNAVAILABLE),
};

let replacement: BridgeTransport | null = null;

// Replaces the injected transport (tests); null goes back to the injected one.
export function setTransport(next: BridgeTransport | null): void {
  replacement = next;
}

export function transport(): BridgeTransport {
  if (replacement) return replacement;
  const injected = typeof window === 'undefined' ? undefined : window.__QUORVANE__;
  return injected ?? unavailable;
}
