// The page's scoped console logger. A line reads
//   [2026-01-02T03:04:05.678Z] [sync-store] invoke:start
// with an optional data value passed to the console as a second argument, as
// JSON text: the web view copies console lines into the program's output as
// plain text, where an object would only read "[object Object]".

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

// Debug lines follow the debugLogEnabled preference. The settings store
// registers its reader here once it exists; until then debug lines are off.
let debugFlagSource: () => boolean = () => false;

export function setDebugFlagSource(source: () => boolean): void {
  debugFlagSource = source;
}

function debugEnabled(): boolean {
  try {
    return debugFlagSource() === true;
  } catch {
    return false;
  }
}

export function formatLogLine(scope: string, message: string, now: Date = new Date()): string {
  return `[${now.toISOString()}] [${scope}] ${message}`;
}

// JSON of any value: errors by their name and message, cycles and values
// without JSON (functions, BigInts) as text rather than lost.
export function logDataText(data: unknown): string {
  const seen = new WeakSet<object>();
  try {
    const json = JSON.stringify(data, (_key, value: unknown) => {
      if (value instanceof Error) return { name: value.name, message: value.message };
      if (typeof value === 'bigint') return value.toString();
      if (typeof value === 'function' || typeof value === 'symbol') return String(value);
      if (typeof value === 'object' && value !== null) {
        if (seen.has(value)) return '[circular]';
        seen.add(value);
      }
      return value;
    });
    if (typeof json === 'string') return json;
  } catch {
    // A getter that throws ends up here.
  }
  return String(data);
}

function write(level: LogLevel, scope: string, message: string, data?: unknown): void {
  try {
    if (level === 'debug' && !debugEnabled()) return;
    const line = formatLogLine(scope, message);
    if (data === undefined) console[level](line);
    else console[level](line, logDataText(data));
  } catch {
    // Logging must never break the caller.
  }
}

export const uiLog = {
  debug: (scope: string, message: string, data?: unknown) => write('debug', scope, message, data),
  info: (scope: string, message: string, data?: unknown) => write('info', scope, message, data),
  warn: (scope: string, message: string, data?: unknown) => write('warn', scope, message, data),
  error: (scope: string, message: string, data?: unknown) => write('error', scope, message, data),
};
