// Error texts reach the page as the native side, libcurl or the worker wrote
// them. The user reads what happened in plain words; the original text stays
// available as the detail, for a bug report.

export interface PlainError {
  summary: string;
  detail: string;
}

// Sentences the native side already words for the user (its cloud messages
// of a scan and of an account check, its refusals of a pair change, anything
// that ends in advice to the user): shown as they are.
const ALREADY_PLAIN =
  /(?:try again|Check [^.]+)\.$|^(Cloud authentication failed\.|Cloud storage is full\.|The remote file or folder could not be found\.|Could not reach the cloud service\.|The request timed out\.|Too many requests \u2014|This sync pair is syncing now\.|The local folder must be an absolute path|The folder .+ is inside the program's own folder)/;

// First match wins; the patterns are the texts of the sync engine, libcurl,
// the system calls ("os error N") and the store that the commands pass on
// unchanged.
const RULES: ReadonlyArray<readonly [RegExp, string | ((match: RegExpExecArray) => string)]> = [
  // rclone's own reason follows the path; it may name any other failure.
  [
    /^The rclone configuration file could not be read: (.+?): /,
    (m) => `The rclone configuration file could not be read: ${m[1]}`,
  ],
  // A scan refused because one side looks unmounted or emptied.
  [
    /\blocal folder (.+) looks unmounted or emptied; nothing was planned/,
    (m) => `The folder ${m[1]} on this computer looks unmounted or emptied, so nothing was synced.`,
  ],
  [
    /\bremote folder (.+) looks unmounted or emptied; nothing was planned/,
    (m) => `The cloud folder ${m[1]} looks emptied, so nothing was synced.`,
  ],
  [/^Sync is paused$/, 'Syncing is paused. Resume it to sync this folder.'],
  [/is already syncing/i, 'This folder is already syncing. Try again when that sync has finished.'],
  // The loopback connection to the rclone worker, not to the cloud.
  [/\bConnection error: /, "Quorvane's sync worker did not answer. Try again in a moment."],
  [/timeout was reached|timed out(?! waiting for connection)|operation timed out/i, 'The server took too long to answer.'],
  [
    /could not resolve|couldn't resolve|name or service not known|couldn't connect|connection refused|network is unreachable|no route to host|os error 11[13]\b/i,
    'The server could not be reached. Check the internet connection.',
  ],
  [/unable to authenticate|ssh: handshake failed|auth(entication)? fail/i, 'The server refused the sign-in. Check the user name and password.'],
  [/\b40[13]\b|unauthorized|forbidden|invalid_grant|token (has been )?expired/i, 'The cloud account refused access. Reconnect the account.'],
  [/quota|insufficient storage/i, 'The cloud storage is full.'],
  [/ssl|tls|certificate/i, 'The secure connection to the server could not be set up.'],
  [/invalid json|unexpected end|unexpected token/i, 'The server sent an answer Quorvane could not read.'],
  [/permission denied|os error 13\b/i, 'Quorvane is not allowed to use this file or folder.'],
  [/no space left|os error 28\b/i, 'The disk is full.'],
  [/no such file or directory|os error 2\b|^Not found: /i, 'A file or folder it needs is not there any more.'],
  [/UNIQUE constraint failed: sync_pairs\b/, 'This folder is already mapped to that cloud folder.'],
  [/pool error|database is locked|sqlite error: busy/i, "Quorvane's database was busy. Try again."],
];

export function plainError(raw: string, fallback: string): PlainError {
  if (ALREADY_PLAIN.test(raw)) return { summary: raw, detail: raw };
  for (const [pattern, summary] of RULES) {
    const match = pattern.exec(raw);
    if (match) return { summary: typeof summary === 'string' ? summary : summary(match), detail: raw };
  }
  return { summary: fallback, detail: raw };
}
