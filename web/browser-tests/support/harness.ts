// The browser side of the test rig: serves the built page from
// http://localhost (a secure context, so crypto.randomUUID exists) under the
// page's real content security policy, and opens it in Debian's Chromium
// with the fake backend in place of the shell's transport.
/// <reference types="node" />
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import type { FakeSeed } from '../../tests/fake-backend/backend';
import { CHROMIUM, FAKE_BUNDLE, PAGE_DIR, RESULTS_DIR, WEB_DIR } from './paths';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

// The policy the shell sends with the page, read from its source so the two
// cannot drift apart.
async function contentSecurityPolicy(): Promise<string> {
  const header = await readFile(resolve(WEB_DIR, '../src/app/assets.h'), 'utf8');
  const match = /kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/.exec(header);
  if (!match) throw new Error('kContentSecurityPolicy not found in src/app/assets.h');
  return [...match[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}

async function serve(): Promise<Server> {
  const csp = await contentSecurityPolicy();
  const server = createServer(async (request, response) => {
    const path = new URL(request.url ?? '/', 'http://localhost').pathname;
    let file = normalize(join(PAGE_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(PAGE_DIR)) file = join(PAGE_DIR, 'index.html');
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      // Like the shell: an unknown path gets the entry page.
      file = join(PAGE_DIR, 'index.html');
      body = await readFile(file);
    }
    const type = CONTENT_TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = csp;
    response.writeHead(200, headers).end(body);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  return server;
}

export interface OpenOptions {
  seed?: FakeSeed;
  // Script text run right after the fake backend exists and before the
  // page's own scripts, e.g. "window.__qvFake.delay('update_check', 2000)".
  setup?: string;
  colorScheme?: 'light' | 'dark';
  viewport?: { width: number; height: number };
}

export interface OpenedPage {
  page: Page;
  // Console errors, uncaught exceptions and policy violations of the page.
  problems: string[];
  close(): Promise<void>;
}

export class Harness {
  #browser: Browser | null = null;
  #server: Server | null = null;
  #bundle = '';

  async start(): Promise<void> {
    this.#bundle = await readFile(FAKE_BUNDLE, 'utf8');
    this.#server = await serve();
    // Playwright gives every launch a fresh, throw-away profile folder
    // (--user-data-dir); nothing of an earlier run carries over.
    this.#browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        ...CHROMIUM_ARGS,
        `--host-resolver-rules=MAP localhost 127.0.0.1`,
      ],
    });
  }

  get origin(): string {
    const { port } = this.#server!.address() as AddressInfo;
    return `http://localhost:${port}`;
  }

  async open(options: OpenOptions = {}): Promise<OpenedPage> {
    const context: BrowserContext = await this.#browser!.newContext({
      viewport: options.viewport ?? { width: 1050, height: 800 },
      colorScheme: options.colorScheme ?? 'light',
      reducedMotion: 'reduce',
    });
    const page = await context.newPage();
    const problems: string[] = [];
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
    await page.addInitScript(
      `window.__QV_FAKE_SEED__ = ${JSON.stringify(options.seed ?? {})};\n${this.#bundle}\n${options.setup ?? ''}`,
    );
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (event) => {
        console.error(`csp violation: ${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    await page.goto(`${this.origin}/`);
    await page.waitForSelector('.app-shell');
    return { page, problems, close: () => context.close() };
  }

  async stop(): Promise<void> {
    await this.#browser?.close();
    await new Promise<void>((done) => (this.#server ? this.#server.close(() => done()) : done()));
  }
}

export function artefact(name: string): string {
  return join(RESULTS_DIR, name);
}
