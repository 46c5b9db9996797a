// The real program in its real web view, driven through WebKitWebDriver.
//
//   const program = new Program();          // a fresh home for its data
//   await program.start();                  // driver, program, page loaded
//   await program.click(byLabel('Sync settings'));
//   await program.waitForText(byCss('.status-bar__status'), 'Not synced yet');
//   await program.restart();                // same home, new process
//   await program.dispose();                // ends both, removes the home
//
// Each start runs its own WebKitWebDriver, which starts the executable with
// "--automation" and QUORVANE_AUTOMATION=1; the program starts its own rclone
// worker as in any run. HOME and the XDG folders point into a temporary
// folder kept across restarts; the display, the session bus and the keyring
// are the surrounding ones (scripts/with-desktop-env.sh). Web requests of the
// program (the update check) go to a closed loopback port, so nothing leaves
// the machine; loopback itself is reached directly.
/// <reference types="node" />
import { spawn, type ChildProcess } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { PAGE_MS, POLL_MS, START_MS } from './deadlines';
import { freePort, sleep } from './loopback';
import { driverReady, elementArg, newSession, Session, type Locator } from './webdriver';

export const WEB_DIR = resolve(import.meta.dirname, '../..');
export const RESULTS_DIR = resolve(WEB_DIR, 'test-results/e2e-native');
export const DRIVER = process.env.QV_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
export const PRODUCT_NAME = 'Quorvane';
export const DATA_FOLDER = 'com.quorvane.client';

// Upper bounds only: every wait ends as soon as its condition holds.
export interface Timeouts {
  driverReadyMs: number;
  sessionMs: number;
  pageReadyMs: number;
  exitMs: number;
  waitMs: number;
  pollMs: number;
  scriptMs: number;
}

export const DEFAULT_TIMEOUTS: Timeouts = {
  driverReadyMs: START_MS,
  sessionMs: START_MS,
  pageReadyMs: START_MS,
  exitMs: START_MS,
  waitMs: PAGE_MS,
  pollMs: POLL_MS,
  scriptMs: PAGE_MS,
};

// A port nothing listens on: requests through it fail at once.
const CLOSED_PROXY = 'http://127.0.0.1:9';

export const byCss = (value: string): Locator => ({ using: 'css selector', value });
export const byTestId = (id: string): Locator => byCss(`[data-testid=${cssString(id)}]`);
// A control by its accessible name as the page writes it: aria-label or title.
export const byLabel = (label: string): Locator =>
  byCss(`[aria-label=${cssString(label)}], [title=${cssString(label)}]`);
// The innermost element whose whole text, blanks collapsed, is `text`.
export const byText = (text: string, tag = '*'): Locator => {
  const lit = xpathString(text);
  return {
    using: 'xpath',
    value: `//${tag}[normalize-space(.)=${lit}][not(.//*[normalize-space(.)=${lit}])]`,
  };
};

function cssString(text: string): string {
  return JSON.stringify(text);
}

function xpathString(text: string): string {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}

function describe(locator: Locator): string {
  return `${locator.using} ${locator.value}`;
}

// Running, not a zombie waiting for its parent.
function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function childrenOf(pid: number): number[] {
  const out: number[] = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    }
  } catch {
    // the process is gone
  }
  return out;
}

export interface ProgramOptions {
  binary?: string;
  // Added to the program's environment (and the driver's).
  env?: Record<string, string>;
  timeouts?: Partial<Timeouts>;
}

export class Program {
  readonly binary: string;
  readonly timeouts: Timeouts;
  #root = '';
  #env: Record<string, string>;
  #driver: ChildProcess | null = null;
  #driverExit: Promise<void> | null = null;
  #session: Session | null = null;
  #pid = 0;
  #sessionCapabilities: Record<string, unknown> = {};
  #starts = 0;
  #logPath = '';

  constructor(options: ProgramOptions = {}) {
    const binary = options.binary ?? process.env.QV_E2E_BINARY;
    if (!binary) throw new Error('QV_E2E_BINARY must name the quorvane executable to test');
    this.binary = resolve(binary);
    this.timeouts = { ...DEFAULT_TIMEOUTS, ...options.timeouts };
    this.#env = options.env ?? {};
  }

  // The temporary folder standing in for the user's home (created on first start).
  get root(): string {
    return this.#root;
  }

  // The application data folder: the databases and the connection details.
  get dataDir(): string {
    return join(this.#root, 'data', DATA_FOLDER);
  }

  get session(): Session {
    if (!this.#session) throw new Error('the program is not running');
    return this.#session;
  }

  get pid(): number {
    return this.#pid;
  }

  // What the driver reported for the session (browserName, browserVersion, ...).
  get capabilities(): Record<string, unknown> {
    return this.#sessionCapabilities;
  }

  // The page's console lines of the current start, from "CONSOLE" on:
  // "CONSOLE ERROR ...", "CONSOLE SECURITY ERROR ...", "CONSOLE LOG ...".
  consoleLines(): string[] {
    return this.log()
      .split('\n')
      .map((line) => line.slice(line.indexOf(': CONSOLE ') + 2))
      .filter((line) => line.startsWith('CONSOLE '));
  }

  get running(): boolean {
    return this.#pid !== 0 && alive(this.#pid);
  }

  // Everything the driver and the program wrote during the current start.
  log(): string {
    return this.#logPath && existsSync(this.#logPath) ? readFileSync(this.#logPath, 'utf8') : '';
  }

  async start(): Promise<void> {
    if (this.#session) throw new Error('the program is already running');
    if (!existsSync(this.binary)) {
      throw new Error(`${this.binary} does not exist: build the quorvane target`);
    }
    if (!existsSync(DRIVER)) {
      throw new Error(`${DRIVER} is missing: scripts/setup-deps.sh installs webkit2gtk-driver`);
    }
    if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under scripts/with-desktop-env.sh');
    if (!this.#root) await this.#makeHome();

    this.#starts += 1;
    mkdirSync(RESULTS_DIR, { recursive: true });
    this.#logPath = join(RESULTS_DIR, `program-${process.pid}-${this.#starts}.log`);
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const log = openSync(this.#logPath, 'w');
    try {
      this.#driver = spawn(DRIVER, [`--port=${port}`], {
        env: this.#programEnv(),
        stdio: ['ignore', log, log],
      });
    } finally {
      closeSync(log);
    }
    const driver = this.#driver;
    this.#driverExit = new Promise((done) => driver.once('exit', () => done()));

    await this.#until(() => driverReady(base), 'the driver answering', this.timeouts.driverReadyMs);
    const created = await Promise.race([
      newSession(base, {
        browserName: PRODUCT_NAME,
        'webkitgtk:browserOptions': { binary: this.binary, args: ['--automation'] },
      }),
      sleep(this.timeouts.sessionMs).then(() => {
        throw new Error(`no session within ${this.timeouts.sessionMs} ms`);
      }),
    ]).catch((error: unknown) => {
      const why = error instanceof Error ? error.message : String(error);
      throw new Error(`the driver gave no session: ${why}\n${this.log().slice(-4000)}`);
    });
    this.#session = new Session(base, created.sessionId);
    this.#sessionCapabilities = created.capabilities;
    this.#pid = childrenOf(driver.pid!).find((pid) => alive(pid)) ?? 0;
    await this.session.setScriptTimeout(this.timeouts.scriptMs);
    await this.#until(
      () =>
        this.session.execute<boolean>(
          "return document.readyState === 'complete' && !!document.querySelector('#app > *');",
        ),
      'the page mounted',
      this.timeouts.pageReadyMs,
    );
  }

  // Ends the program as the desktop would (SIGTERM), then the driver.
  async stop(): Promise<void> {
    // A start that failed before its pid was known may still have a program.
    const pid = this.#pid || (this.#driver?.pid ? (childrenOf(this.#driver.pid)[0] ?? 0) : 0);
    this.#pid = 0;
    let lingered = false;
    if (pid !== 0 && alive(pid)) {
      process.kill(pid, 'SIGTERM');
      lingered = !(await this.#poll(() => !alive(pid), this.timeouts.exitMs));
      if (lingered) process.kill(pid, 'SIGKILL');
    }
    if (this.#session) {
      await this.#session.delete().catch(() => undefined);
      this.#session = null;
    }
    if (this.#driver) {
      this.#driver.kill('SIGTERM');
      await this.#driverExit;
      this.#driver = null;
    }
    if (lingered) {
      throw new Error(`the program did not end within ${this.timeouts.exitMs} ms of SIGTERM`);
    }
  }

  async restart(): Promise<void> {
    await this.stop();
    await this.start();
  }

  async dispose(): Promise<void> {
    try {
      await this.stop();
    } finally {
      // The program has exited, but a child it had stopped (the worker, a web
      // process) can still be closing its files in the data folder for a
      // moment on a loaded machine: removing the run's folder retries then.
      if (this.#root) await rm(this.#root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      this.#root = '';
    }
  }

  // --- the page ------------------------------------------------------------

  async findAll(locator: Locator): Promise<string[]> {
    return this.session.findAll(locator);
  }

  // The first match, waiting for it to appear.
  async find(locator: Locator): Promise<string> {
    return this.waitFor(async () => (await this.session.findAll(locator))[0], describe(locator));
  }

  async click(locator: Locator): Promise<void> {
    // Controls can be briefly covered or moving (transitions): retry until the deadline.
    await this.waitFor(async () => {
      await this.session.click(await this.find(locator));
      return true;
    }, `a click on ${describe(locator)}`);
  }

  async type(locator: Locator, text: string, { clear = true } = {}): Promise<void> {
    const element = await this.find(locator);
    if (clear) await this.session.clear(element);
    await this.session.sendKeys(element, text);
  }

  async textOf(locator: Locator): Promise<string> {
    return this.session.text(await this.find(locator));
  }

  async waitForText(locator: Locator, text: string): Promise<void> {
    let last = '';
    await this.waitFor(async () => {
      last = await this.session.text(await this.find(locator));
      return last === text;
    }, () => `${describe(locator)} reading "${text}" (last: "${last}")`);
  }

  async waitForGone(locator: Locator): Promise<void> {
    await this.waitFor(
      async () => (await this.session.findAll(locator)).length === 0,
      `no ${describe(locator)}`,
    );
  }

  // Polls `probe` until it answers something other than undefined, null or
  // false; a probe that throws counts as not yet.
  async waitFor<T>(
    probe: () => Promise<T | undefined | null | false>,
    what: string | (() => string),
    timeoutMs = this.timeouts.waitMs,
  ): Promise<T> {
    return this.#until(probe, what, timeoutMs);
  }

  // A function body run in the page; `return` answers.
  execute<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.session.execute<T>(script, args);
  }

  // Element argument for execute().
  element(id: string) {
    return elementArg(id);
  }

  // A command through the page's own bridge to the native side, as the page's
  // stores call it; rejects with the command's error text.
  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const answer = await this.session.executeAsync<{ ok: boolean; value?: T; error?: string }>(
      `const [command, args, done] = arguments;
       window.__QUORVANE__.invoke(command, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
      [command, args],
    );
    if (!answer.ok) throw new Error(answer.error);
    return answer.value as T;
  }

  async screenshot(name: string): Promise<string> {
    mkdirSync(RESULTS_DIR, { recursive: true });
    const path = join(RESULTS_DIR, `${name}.png`);
    await writeFile(path, await this.session.screenshot());
    return path;
  }

  // --- inside ----------------------------------------------------------------

  async #makeHome(): Promise<void> {
    const parent = process.env.QV_DESKTOP_ENV_ROOT ?? tmpdir();
    this.#root = await mkdtemp(join(parent, 'qv-e2e-'));
    for (const dir of ['home', 'config', 'data', 'cache']) mkdirSync(join(this.#root, dir));
  }

  #programEnv(): Record<string, string> {
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) if (v !== undefined) env[k] = v;
    return {
      ...env,
      HOME: join(this.#root, 'home'),
      XDG_CONFIG_HOME: join(this.#root, 'config'),
      XDG_DATA_HOME: join(this.#root, 'data'),
      XDG_CACHE_HOME: join(this.#root, 'cache'),
      QUORVANE_AUTOMATION: '1',
      https_proxy: CLOSED_PROXY,
      HTTPS_PROXY: CLOSED_PROXY,
      http_proxy: CLOSED_PROXY,
      HTTP_PROXY: CLOSED_PROXY,
      all_proxy: CLOSED_PROXY,
      ALL_PROXY: CLOSED_PROXY,
      no_proxy: '127.0.0.1,localhost',
      NO_PROXY: '127.0.0.1,localhost',
      ...this.#env,
    };
  }

  async #poll(check: () => boolean, timeoutMs: number): Promise<boolean> {
    const deadline = Date.now() + timeoutMs;
    while (!check()) {
      if (Date.now() >= deadline) return false;
      await sleep(this.timeouts.pollMs);
    }
    return true;
  }

  async #until<T>(
    probe: () => Promise<T | undefined | null | false>,
    what: string | (() => string),
    timeoutMs: number,
  ): Promise<T> {
    const name = () => (typeof what === 'string' ? what : what());
    const deadline = Date.now() + timeoutMs;
    let lastError: unknown = null;
    for (;;) {
      try {
        const value = await probe();
        if (value !== undefined && value !== null && value !== false) return value as T;
        lastError = null;
      } catch (error) {
        lastError = error;
      }
      if (Date.now() >= deadline) {
        const why = lastError instanceof Error ? `: ${lastError.message}` : '';
        throw new Error(`timed out after ${timeoutMs} ms waiting for ${name()}${why}`);
      }
      if (this.#pid !== 0 && !alive(this.#pid)) {
        throw new Error(`the program ended while waiting for ${name()}\n${this.log().slice(-4000)}`);
      }
      await sleep(this.timeouts.pollMs);
    }
  }
}
