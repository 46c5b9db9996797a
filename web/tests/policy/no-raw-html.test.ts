// Names of files, activity entries, error texts, release notes and account
// names come from outside; the page shows them as text only. Any way of
// turning a text into markup fails this check.
/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = resolve(import.meta.dirname, '../../src');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(svelte|ts|js)$/.test(entry.name) ? [path] : [];
  });
}

const FORBIDDEN: Array<[string, RegExp]> = [
  ['{@html}', /\{@html\b/],
  ['innerHTML', /\binnerHTML\b/],
  ['outerHTML', /\bouterHTML\b/],
  ['insertAdjacentHTML', /\binsertAdjacentHTML\b/],
  ['document.write', /\bdocument\.write(ln)?\s*\(/],
  ['createContextualFragment', /\bcreateContextualFragment\b/],
];

describe('no outside text becomes markup', () => {
  const files = sources(root);

  it('finds the page sources', () => {
    expect(files.some((f) => f.endsWith('App.svelte'))).toBe(true);
  });

  it.each(FORBIDDEN)('no source uses %s', (_name, pattern) => {
    const hits = files
      .filter((file) => pattern.test(readFileSync(file, 'utf8')))
      .map((file) => relative(root, file));
    expect(hits).toEqual([]);
  });
});
