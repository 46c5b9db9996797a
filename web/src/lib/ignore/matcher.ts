// Which paths the ignore rules leave out of a sync, decided exactly as the
// native side decides it (the same pattern text splitting, the same glob
// dialect, the same always-ignored names), so the folder tree never marks a
// file that a scan will sync, or the reverse. The case table in
// contract/matching/ignore_cases.json is checked against both sides.
import { DEFAULT_IGNORE_PATTERNS } from '../ignorePatterns';
import { Glob, GlobSet } from './glob';

// Names no rule brings back into a sync: the archive, the version history
// and half-written downloads.
export const TRASH_FOLDER_NAME = '.quorvane-trash';
export const VERSIONS_FOLDER_NAME = '.quorvane-versions';
export const DOWNLOAD_TEMP_PREFIX = '.quorvane-part-';

// The white space the native side trims (Unicode's White_Space set).
function isSpace(c: number): boolean {
  return (
    (c >= 0x09 && c <= 0x0d) ||
    c === 0x20 ||
    c === 0x85 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000
  );
}

export function trimSpace(text: string): string {
  const chars = Array.from(text);
  let start = 0;
  let end = chars.length;
  while (start < end && isSpace(chars[start].codePointAt(0)!)) start += 1;
  while (end > start && isSpace(chars[end - 1].codePointAt(0)!)) end -= 1;
  return chars.slice(start, end).join('');
}

// Trimmed, every "\" turned into "/", leading and trailing "/" removed.
export function normalizePattern(text: string): string {
  const out = trimSpace(text).replaceAll('\\', '/');
  let start = 0;
  let end = out.length;
  while (start < end && out[start] === '/') start += 1;
  while (end > start && out[end - 1] === '/') end -= 1;
  return out.slice(start, end);
}

// The patterns of a pattern text: cut at line breaks (LF or CR LF) and at
// every ","; pieces trimmed; empty pieces, "#" comments and pieces that
// normalise to nothing dropped.
export function patternLines(text: string): string[] {
  const patterns: string[] = [];
  const lines = text.split('\n');
  lines.forEach((raw, index) => {
    const line = index < lines.length - 1 && raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    for (const part of line.split(',')) {
      const piece = trimSpace(part);
      if (piece === '' || piece.startsWith('#')) continue;
      const normalized = normalizePattern(piece);
      if (normalized !== '') patterns.push(normalized);
    }
  });
  return patterns;
}

// The globs one pattern stands for: itself, the same anywhere below, and
// everything inside such a folder.
export function globTextsForPattern(pattern: string): string[] {
  const globs = [pattern];
  if (!pattern.startsWith('**/')) globs.push(`**/${pattern}`);
  if (!pattern.endsWith('/**')) {
    globs.push(`${pattern}/**`);
    globs.push(`**/${pattern}/**`);
  }
  return [...new Set(globs)];
}

function namesAlwaysIgnored(path: string): boolean {
  if (path === '') return false;
  return path
    .split('/')
    .some(
      (part) =>
        part === TRASH_FOLDER_NAME ||
        part === VERSIONS_FOLDER_NAME ||
        part.startsWith(DOWNLOAD_TEMP_PREFIX),
    );
}

export class IgnoreMatcher {
  readonly #set: GlobSet | null;

  private constructor(set: GlobSet | null) {
    this.#set = set;
  }

  // Rules off, or a text without patterns (only comments, say): only the
  // always-ignored names count. Patterns that do not compile are skipped.
  static build(enabled: boolean, patternText: string): IgnoreMatcher {
    if (!enabled) return new IgnoreMatcher(null);
    const patterns = patternLines(patternText);
    if (patterns.length === 0) return new IgnoreMatcher(null);
    const globs: Glob[] = [];
    for (const p of patterns) {
      for (const text of globTextsForPattern(p)) {
        const g = Glob.compile(text);
        if (g) globs.push(g);
      }
    }
    return new IgnoreMatcher(new GlobSet(globs));
  }

  // `relativePath` is relative to a sync root; the root itself is never
  // ignored. Matches the whole path or its last segment.
  isIgnored(relativePath: string): boolean {
    const path = normalizePattern(relativePath);
    if (namesAlwaysIgnored(path)) return true;
    if (this.#set === null || path === '') return false;
    if (this.#set.isMatch(path)) return true;
    const slash = path.lastIndexOf('/');
    return slash >= 0 && this.#set.isMatch(path.slice(slash + 1));
  }
}

// The user's rules from the preferences: a blank pattern text means the
// built-in list, as on the native side.
export function buildIgnoreMatcher(enabled: boolean, patternText: string): IgnoreMatcher {
  const text = trimSpace(patternText) === '' ? DEFAULT_IGNORE_PATTERNS.join('\n') : patternText;
  return IgnoreMatcher.build(enabled, text);
}
