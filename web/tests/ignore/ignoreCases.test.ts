// The shared case table: the native IgnoreMatcher runs the same file, so the
// tree and the scan agree on every path in it.
/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DEFAULT_IGNORE_PATTERNS } from '../../src/lib/ignorePatterns';
import { Glob } from '../../src/lib/ignore/glob';
import { buildIgnoreMatcher, patternLines } from '../../src/lib/ignore/matcher';

interface IgnoreCase {
  name: string;
  enabled: boolean;
  patterns: string;
  ignored: string[];
  kept: string[];
}

const table = JSON.parse(
  readFileSync(resolve(import.meta.dirname, '../../contract/matching/ignore_cases.json'), 'utf8'),
) as { cases: IgnoreCase[] };

describe('ignore case table', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const matcher = buildIgnoreMatcher(c.enabled, c.patterns);
    const wrong = [
      ...c.ignored.filter((p) => !matcher.isIgnored(p)).map((p) => `not ignored: ${JSON.stringify(p)}`),
      ...c.kept.filter((p) => matcher.isIgnored(p)).map((p) => `ignored: ${JSON.stringify(p)}`),
    ];
    expect(wrong).toEqual([]);
  });
});

describe('glob dialect', () => {
  it('refuses malformed globs', () => {
    for (const bad of ['[abc', '{a,b', 'a}', 'x\\', '[z-a]']) expect(Glob.compile(bad)).toBeNull();
  });

  it('finishes on patterns that would backtrack exponentially', () => {
    const m = buildIgnoreMatcher(true, '*a*a*a*a*a*a*a*a*b*');
    expect(m.isIgnored('a'.repeat(200))).toBe(false);
  });

  it('reads the built-in list as 96 patterns', () => {
    expect(patternLines(DEFAULT_IGNORE_PATTERNS.join('\n'))).toEqual([...DEFAULT_IGNORE_PATTERNS]);
    expect(DEFAULT_IGNORE_PATTERNS).toHaveLength(96);
  });
});
