// The page's scoped console logger. A line reads
//   [2026-01-02T03:04:05.678Z] [sync-store] invoke:start
// with an optional data value passed to the console as a second argument, so
// the web inspector shows it as an object rather than as text.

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

function write(level: LogLevel, scope: string, message: string, data?: unknown): void {
  try {
    if (level === 'debug' && !debugEnabled()) return;
    const line = formatLogLine(scope, message);
    if (data === undefined) console[level](line);
    else console[level](line, data);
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
