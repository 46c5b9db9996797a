// The glob dialect of the ignore rules, the same as the native side's, so
// the folder tree marks exactly what a scan leaves out.
//
// Case-sensitive; `*` matches any run of characters including "/", `?` any
// one character including "/", `[...]` a class (negated by a leading "!" or
// "^", ranges "a-z", a "]" first and a "-" first or last are members) that
// may also match "/"; `{a,b}` alternatives (empty ones dropped, nesting
// allowed); "\" escapes the next character. A double star stands for whole
// path segments: a leading "**/" matches any folder prefix (the empty one
// included), a trailing "/**" matches "/" and everything below, "/**/"
// matches "/" or "/" + any folders + "/", and anywhere else it is a plain
// `*`. A glob matches the whole text.
//
// Compiling expands braces and double stars into plain alternatives of
// literals, `?`, classes and `*`; each is matched by the iterative wildcard
// walk with one remembered star, which never backtracks exponentially.

// More alternatives than this and a glob does not compile.
export const MAX_GLOB_ALTERNATIVES = 1024;

type Token =
  | { kind: 'literal'; ch: number }
  | { kind: 'any' }
  | { kind: 'star' }
  | { kind: 'class'; negated: boolean; ranges: Array<[number, number]> };

type Piece =
  | { kind: 'plain'; token: Token }
  | { kind: 'prefix' } // leading "**/": nothing, or anything ending in "/"
  | { kind: 'suffix' } // trailing "/**": "/" then anything
  | { kind: 'middle' }; // "/**/": "/", or "/" anything "/"

const STAR: Token = { kind: 'star' };
const SLASH: Token = { kind: 'literal', ch: 0x2f };

function tokenMatches(t: Token, c: number): boolean {
  switch (t.kind) {
    case 'literal':
      return c === t.ch;
    case 'any':
    case 'star':
      return true;
    case 'class': {
      const inside = t.ranges.some(([lo, hi]) => c >= lo && c <= hi);
      return inside !== t.negated;
    }
  }
}

// ---- braces -------------------------------------------------------------

// Index just past the "]" closing the class opened at `open`, or -1. A "]"
// right after "[" (or "[!" / "[^") is a member.
function classEnd(s: string, open: number): number {
  let j = open + 1;
  if (j < s.length && (s[j] === '!' || s[j] === '^')) j += 1;
  if (j < s.length && s[j] === ']') j += 1;
  const close = s.indexOf(']', j);
  return close < 0 ? -1 : close + 1;
}

class BraceExpander {
  #s: string;
  #i = 0;

  constructor(s: string) {
    this.#s = s;
  }

  run(): string[] | null {
    const out = this.#sequence(false);
    if (out === null || this.#i !== this.#s.length) return null;
    return out;
  }

  #sequence(inGroup: boolean): string[] | null {
    const s = this.#s;
    let results = [''];
    const append = (piece: string) => {
      results = results.map((r) => r + piece);
    };
    while (this.#i < s.length) {
      const c = s[this.#i];
      if (c === '\\') {
        if (this.#i + 1 >= s.length) return null;
        append(s.slice(this.#i, this.#i + 2)); // resolved by the tokenizer
        this.#i += 2;
      } else if (c === '[') {
        const end = classEnd(s, this.#i);
        if (end < 0) return null;
        append(s.slice(this.#i, end));
        this.#i = end;
      } else if (c === '{') {
        this.#i += 1;
        const alts = this.#group();
        if (alts === null) return null;
        if (results.length * alts.length > MAX_GLOB_ALTERNATIVES) return null;
        const next: string[] = [];
        for (const r of results) for (const a of alts) next.push(r + a);
        results = next;
      } else if (c === '}' || c === ',') {
        if (inGroup) return results;
        if (c === '}') return null; // closes nothing
        append(',');
        this.#i += 1;
      } else {
        append(c);
        this.#i += 1;
      }
    }
    return inGroup ? null : results;
  }

  #group(): string[] | null {
    const alts: string[] = [];
    for (;;) {
      const start = this.#i;
      const seq = this.#sequence(true);
      if (seq === null || this.#i >= this.#s.length) return null;
      if (this.#i !== start) {
        if (alts.length + seq.length > MAX_GLOB_ALTERNATIVES) return null;
        alts.push(...seq);
      }
      const closer = this.#s[this.#i];
      this.#i += 1;
      if (closer === '}') break;
    }
    if (alts.length === 0) alts.push('');
    return alts;
  }
}

// ---- tokens -------------------------------------------------------------

const codePoints = (text: string): number[] => Array.from(text, (ch) => ch.codePointAt(0)!);

const cp = (ch: string) => ch.codePointAt(0)!;
const C_QUESTION = cp('?');
const C_OPEN = cp('[');
const C_CLOSE = cp(']');
const C_BACKSLASH = cp('\\');
const C_STAR = cp('*');
const C_SLASH = cp('/');
const C_BANG = cp('!');
const C_CARET = cp('^');
const C_DASH = cp('-');

function parseClass(s: number[], at: { i: number }): Token | null {
  const ranges: Array<[number, number]> = [];
  let negated = false;
  at.i += 1;
  if (at.i < s.length && (s[at.i] === C_BANG || s[at.i] === C_CARET)) {
    negated = true;
    at.i += 1;
  }
  let first = true;
  let inRange = false;
  for (;;) {
    if (at.i >= s.length) return null;
    const c = s[at.i++];
    if (c === C_CLOSE && !first) break;
    if (c === C_DASH && !first && !inRange) {
      inRange = true;
    } else if (inRange) {
      const r = ranges[ranges.length - 1];
      if (c < r[0]) return null; // reversed range
      r[1] = c;
      inRange = false;
    } else {
      ranges.push([c, c]);
    }
    first = false;
  }
  if (inRange) ranges.push([C_DASH, C_DASH]); // a trailing "-" is a member
  return { kind: 'class', negated, ranges };
}

function tokenize(s: number[]): Piece[] | null {
  const pieces: Piece[] = [];
  let prev = 0; // the character consumed last
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === C_QUESTION) {
      pieces.push({ kind: 'plain', token: { kind: 'any' } });
      prev = c;
      i += 1;
    } else if (c === C_OPEN) {
      const at = { i };
      const cls = parseClass(s, at);
      if (cls === null) return null;
      i = at.i;
      pieces.push({ kind: 'plain', token: cls });
      prev = C_CLOSE;
    } else if (c === C_BACKSLASH) {
      if (i + 1 >= s.length) return null;
      pieces.push({ kind: 'plain', token: { kind: 'literal', ch: s[i + 1] } });
      prev = s[i + 1];
      i += 2;
    } else if (c !== C_STAR) {
      pieces.push({ kind: 'plain', token: { kind: 'literal', ch: c } });
      prev = c;
      i += 1;
    } else if (i + 1 >= s.length || s[i + 1] !== C_STAR) {
      pieces.push({ kind: 'plain', token: STAR });
      prev = c;
      i += 1;
    } else {
      const before = prev;
      i += 2;
      prev = C_STAR;
      const atEnd = i >= s.length;
      const slashNext = !atEnd && s[i] === C_SLASH;
      if (pieces.length === 0) {
        if (atEnd || slashNext) {
          pieces.push({ kind: 'prefix' });
          if (slashNext) {
            prev = C_SLASH;
            i += 1;
          }
        } else {
          pieces.push({ kind: 'plain', token: STAR });
        }
        continue;
      }
      if (before !== C_SLASH || !(atEnd || slashNext)) {
        pieces.push({ kind: 'plain', token: STAR });
        continue;
      }
      if (slashNext) {
        prev = C_SLASH;
        i += 1;
      }
      // The "/" before the double star becomes part of the recursive form.
      const last = pieces.pop()!.kind;
      if (last === 'prefix' || last === 'suffix') pieces.push({ kind: last });
      else pieces.push({ kind: atEnd ? 'suffix' : 'middle' });
    }
  }
  return pieces;
}

// ---- alternatives -------------------------------------------------------

function pushToken(seq: Token[], t: Token): void {
  if (t.kind === 'star' && seq.length > 0 && seq[seq.length - 1].kind === 'star') return;
  seq.push(t);
}

function flatten(pieces: Piece[]): Token[][] | null {
  // A glob that is nothing but a leading double star matches everything.
  if (pieces.length === 1 && pieces[0].kind === 'prefix') return [[STAR]];
  let alts: Token[][] = [[]];
  const fork = (a: Token[], b: Token[]) => {
    const next: Token[][] = [];
    for (const alt of alts) {
      for (const add of [a, b]) {
        const copy = [...alt];
        for (const t of add) pushToken(copy, t);
        next.push(copy);
      }
    }
    alts = next;
  };
  for (const p of pieces) {
    switch (p.kind) {
      case 'plain':
        for (const alt of alts) pushToken(alt, p.token);
        break;
      case 'suffix':
        for (const alt of alts) {
          pushToken(alt, SLASH);
          pushToken(alt, STAR);
        }
        break;
      case 'prefix':
        fork([], [STAR, SLASH]);
        break;
      case 'middle':
        fork([SLASH], [SLASH, STAR, SLASH]);
        break;
    }
    if (alts.length > MAX_GLOB_ALTERNATIVES) return null;
  }
  return alts;
}

function keyOf(seq: Token[]): string {
  return JSON.stringify(seq);
}

// The whole-text wildcard walk: on a mismatch the last star swallows one
// more character and matching resumes after it.
function matchesSequence(seq: Token[], text: number[]): boolean {
  const m = seq.length;
  let p = 0;
  let t = 0;
  let starP = -1;
  let starT = 0;
  while (t < text.length) {
    if (p < m && seq[p].kind === 'star') {
      starP = p++;
      starT = t;
    } else if (p < m && tokenMatches(seq[p], text[t])) {
      p += 1;
      t += 1;
    } else if (starP >= 0) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < m && seq[p].kind === 'star') p += 1;
  return p === m;
}

export class Glob {
  readonly text: string;
  readonly alternatives: readonly Token[][];

  private constructor(text: string, alternatives: Token[][]) {
    this.text = text;
    this.alternatives = alternatives;
  }

  // Null when the text is no valid glob (an unclosed class or brace, a stray
  // "}", a reversed range, a dangling "\", too many alternatives).
  static compile(text: string): Glob | null {
    const expanded = new BraceExpander(text).run();
    if (expanded === null) return null;
    const seen = new Set<string>();
    const alternatives: Token[][] = [];
    for (const e of expanded) {
      const pieces = tokenize(codePoints(e));
      if (pieces === null) return null;
      const alts = flatten(pieces);
      if (alts === null) return null;
      for (const seq of alts) {
        const key = keyOf(seq);
        if (!seen.has(key)) {
          seen.add(key);
          alternatives.push(seq);
        }
      }
      if (alternatives.length > MAX_GLOB_ALTERNATIVES) return null;
    }
    return new Glob(text, alternatives);
  }

  isMatch(text: string): boolean {
    return matchesCodePoints(this.alternatives, codePoints(text));
  }
}

function matchesCodePoints(alternatives: readonly Token[][], text: number[]): boolean {
  return alternatives.some((seq) => matchesSequence(seq, text));
}

// Many globs asked as one.
export class GlobSet {
  readonly #alternatives: Token[][] = [];

  constructor(globs: readonly Glob[]) {
    const seen = new Set<string>();
    for (const g of globs) {
      for (const seq of g.alternatives) {
        const key = keyOf(seq);
        if (!seen.has(key)) {
          seen.add(key);
          this.#alternatives.push(seq);
        }
      }
    }
  }

  isMatch(text: string): boolean {
    return matchesCodePoints(this.#alternatives, codePoints(text));
  }
}
