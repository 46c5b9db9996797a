// A small W3C WebDriver client over fetch: what the end-to-end flows need of
// WebKitWebDriver and nothing more. Every call answers the command's `value`
// or throws a WebDriverError carrying the driver's error code and message.
/// <reference types="node" />

// The key under which a driver names an element in its answers.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly httpStatus: number,
  ) {
    super(`${code}: ${message}`);
    this.name = 'WebDriverError';
  }
}

export type Locator =
  | { using: 'css selector'; value: string }
  | { using: 'xpath'; value: string };

export interface ElementRef {
  [ELEMENT_KEY]: string;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

async function call<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? undefined : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed: { value?: unknown } = {};
  try {
    parsed = text ? (JSON.parse(text) as { value?: unknown }) : {};
  } catch {
    throw new WebDriverError('invalid answer', text.slice(0, 200), response.status);
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  if (!response.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(value?.error ?? 'http error', value?.message ?? text, response.status);
  }
  return parsed.value as T;
}

export async function driverReady(base: string): Promise<boolean> {
  try {
    const status = await call<{ ready?: boolean }>(base, 'GET', '/status');
    return status?.ready !== false;
  } catch {
    return false;
  }
}

export interface NewSession {
  sessionId: string;
  capabilities: Record<string, unknown>;
}

export async function newSession(base: string, capabilities: Record<string, unknown>): Promise<NewSession> {
  return call<NewSession>(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
}

// One session: one start of the program under the driver.
export class Session {
  constructor(
    private readonly base: string,
    readonly id: string,
  ) {}

  private cmd<T>(method: string, path: string, body?: unknown): Promise<T> {
    return call<T>(this.base, method, `/session/${this.id}${path}`, body);
  }

  title(): Promise<string> {
    return this.cmd('GET', '/title');
  }

  url(): Promise<string> {
    return this.cmd('GET', '/url');
  }

  windowRect(): Promise<Rect> {
    return this.cmd('GET', '/window/rect');
  }

  windowHandles(): Promise<string[]> {
    return this.cmd('GET', '/window/handles');
  }

  // The page's own script, run as a function body: `return ...` answers.
  execute<T>(script: string, args: unknown[] = []): Promise<T> {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // The body calls `arguments[arguments.length - 1](value)` to answer.
  executeAsync<T>(script: string, args: unknown[] = []): Promise<T> {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  setScriptTimeout(ms: number): Promise<void> {
    return this.cmd('POST', '/timeouts', { script: ms });
  }

  async findAll(locator: Locator): Promise<string[]> {
    const found = await this.cmd<ElementRef[]>('POST', '/elements', locator);
    return found.map((e) => e[ELEMENT_KEY]);
  }

  click(element: string): Promise<void> {
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  clear(element: string): Promise<void> {
    return this.cmd('POST', `/element/${element}/clear`, {});
  }

  sendKeys(element: string, text: string): Promise<void> {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  text(element: string): Promise<string> {
    return this.cmd('GET', `/element/${element}/text`);
  }

  attribute(element: string, name: string): Promise<string | null> {
    return this.cmd('GET', `/element/${element}/attribute/${encodeURIComponent(name)}`);
  }

  enabled(element: string): Promise<boolean> {
    return this.cmd('GET', `/element/${element}/enabled`);
  }

  // A PNG of the window's page.
  async screenshot(): Promise<Buffer> {
    const data = await this.cmd<string>('GET', '/screenshot');
    return Buffer.from(data, 'base64');
  }

  async delete(): Promise<void> {
    await call(this.base, 'DELETE', `/session/${this.id}`);
  }
}

// Element argument for execute(): the page receives the element itself.
export function elementArg(element: string): ElementRef {
  return { [ELEMENT_KEY]: element };
}
