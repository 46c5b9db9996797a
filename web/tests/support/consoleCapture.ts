import { vi } from 'vitest';

export interface LogLine {
  level: 'debug' | 'info' | 'warn' | 'error';
  line: string;
  message: string;
  scope: string;
  data: unknown;
  argCount: number;
}

const LINE = /^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\] \[([^\]]*)\] (.*)$/s;

// The logger writes its data as JSON text; tests compare the value.
function parsed(text: unknown): unknown {
  if (typeof text !== 'string') return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Captures what the page logger writes to the console, parsed back into parts.
export function captureConsole(): LogLine[] {
  const lines: LogLine[] = [];
  for (const level of ['debug', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      const line = String(args[0]);
      const match = LINE.exec(line);
      lines.push({
        level,
        line,
        scope: match?.[2] ?? '',
        message: match?.[3] ?? line,
        data: parsed(args[1]),
        argCount: args.length,
      });
    });
  }
  return lines;
}
