import { errorText } from '../errorText';
import { uiLog } from '../log';
import { transport } from './transport';

export const DEFAULT_INVOKE_TIMEOUT_MS = 30_000;

export interface InvokeOptions {
  // Milliseconds before the call is given up; 0 (or anything not above 0)
  // waits for as long as the native side takes.
  timeoutMs?: number | null;
}

export class InvokeTimeoutError extends Error {
  readonly command: string;
  readonly timeoutMs: number;

  constructor(command: string, timeoutMs: number) {
    super(`'${command}' did not respond within ${timeoutMs / 1000}s`);
    this.name = 'InvokeTimeoutError';
    this.command = command;
    this.timeoutMs = timeoutMs;
  }
}

// Account credentials travel in providerParams; they go to the native side
// unchanged but never into a log line.
function loggableArgs(args: Record<string, unknown> | undefined): unknown {
  if (args === null || typeof args !== 'object' || !('providerParams' in args)) return args;
  const { providerParams: _secret, ...rest } = args;
  return rest;
}

// Calls a native command. Resolves with its result; rejects with the
// command's error text, an InvokeTimeoutError, or whatever the transport
// raised. A call that loses the race is not cancelled: the native side
// carries on and its late answer is ignored, which is why anything that may
// legitimately run long (syncs, account creation) passes timeoutMs 0.
export async function invokeCommand<T = unknown>(
  command: string,
  args: Record<string, unknown> | undefined,
  scope: string,
  options?: InvokeOptions,
): Promise<T> {
  const timeoutMs = options?.timeoutMs ?? DEFAULT_INVOKE_TIMEOUT_MS;
  uiLog.debug(scope, 'invoke:start', { command, args: loggableArgs(args) });

  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    // A transport that throws synchronously lands in the catch below, like a rejection.
    const call = Promise.resolve(transport().invoke(command, args ?? {}));
    let result: unknown;
    if (timeoutMs > 0) {
      const deadline = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new InvokeTimeoutError(command, timeoutMs)), timeoutMs);
      });
      result = await Promise.race([call, deadline]);
    } else {
      result = await call;
    }
    uiLog.debug(scope, 'invoke:success', { command });
    return result as T;
  } catch (reason) {
    uiLog.error(scope, 'invoke:error', { command, error: errorText(reason) });
    throw reason;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}
