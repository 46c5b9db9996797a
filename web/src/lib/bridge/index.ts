// The page's way to the native side: every command call and event listener
// of the stores and views goes through these.
export { invokeCommand, InvokeTimeoutError, DEFAULT_INVOKE_TIMEOUT_MS } from './invoke';
export type { InvokeOptions } from './invoke';
export { listenEvent, ListenerGroup } from './events.svelte';
export type { BridgeTransport, EventHandler, Unlisten } from './transport';
export { errorText } from '../errorText';
export { uiLog } from '../log';
