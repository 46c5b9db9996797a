// Error texts reach the page as the native side, libcurl or the worker wrote
// them. The user reads what happened in plain words; the original text stays
// available as the detail, for a bug report.

export interface PlainError {
  summary: string;
  detail: string;
}

// First match wins; the patterns are the texts of libcurl, the system calls
// ("os error N") and the store that the commands pass on unchanged.
const RULES: ReadonlyArray<readonly [RegExp, string]> = [
  [/timeout was reached|timed out(?! waiting for connection)|operation timed out/i, 'The server took too long to answer.'],
  [
    /could not resolve|couldn't resolve|name or service not known|couldn't connect|connection refused|network is unreachable|no route to host|os error 11[13]\b/i,
    'The server could not be reached. Check the internet connection.',
  ],
  [/ssl|tls|certificate/i, 'The secure connection to the server could not be set up.'],
  [/invalid json|unexpected end|unexpected token/i, 'The server sent an answer Quorvane could not read.'],
  [/permission denied|os error 13\b/i, 'Quorvane is not allowed to use this file or folder.'],
  [/no space left|os error 28\b/i, 'The disk is full.'],
  [/pool error|database is locked|sqlite error: busy/i, "Quorvane's database was busy. Try again."],
];

export function plainError(raw: string, fallback: string): PlainError {
  for (const [pattern, summary] of RULES) {
    if (pattern.test(raw)) return { summary, detail: raw };
  }
  return { summary: fallback, detail: raw };
}
