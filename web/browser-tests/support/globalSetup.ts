// Once per browser run: builds the page as it ships and bundles the fake
// backend into one script that the page loads before its own.
/// <reference types="node" />
import { existsSync } from 'node:fs';
import { mkdir, rm } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { build } from 'vite';
import { CHROMIUM, FAKE_BUNDLE, PAGE_DIR, RESULTS_DIR, WEB_DIR } from './paths';

export default async function setup(): Promise<void> {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: the browser tests run in Debian's chromium (scripts/setup-deps.sh)`);
  }
  await mkdir(RESULTS_DIR, { recursive: true });
  await rm(PAGE_DIR, { recursive: true, force: true });
  // Vitest runs with NODE_ENV=test, which would make a development build.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await buildAll();
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
}

async function buildAll(): Promise<void> {
  await build({
    root: WEB_DIR,
    configFile: resolve(WEB_DIR, 'vite.config.ts'),
    mode: 'production',
    logLevel: 'warn',
    build: { outDir: PAGE_DIR, emptyOutDir: true },
  });
  await build({
    root: WEB_DIR,
    configFile: false,
    logLevel: 'warn',
    build: {
      outDir: dirname(FAKE_BUNDLE),
      emptyOutDir: true,
      target: 'es2022',
      minify: false,
      lib: {
        entry: resolve(WEB_DIR, 'tests/fake-backend/browserEntry.ts'),
        formats: ['iife'],
        name: 'QuorvaneFakeBackend',
        fileName: () => 'fake-backend.js',
      },
    },
  });
}
