// The bounds of the native flows' waits, in one place. Every wait ends as
// soon as its condition holds: these only turn a hang into a failure that
// names what was awaited, so they are generous for a machine shared with
// other work, where the program's rclone worker (at idle priority) is the
// last to get a processor.

// One awaited start or effect: the driver, a session, the page, the worker,
// a sync, the SFTP server, the program's exit.
export const START_MS = 120_000;
// An element, a text or a script on a page that is up.
export const PAGE_MS = 60_000;
export const POLL_MS = 100;
// A hook or a flow awaits several of the above in a row (a start alone is
// the driver, a session and the page): Vitest's own bounds sit above any
// single wait, so the wait that hangs is the one that reports.
export const HOOK_MS = 5 * START_MS;
export const FLOW_MS = 8 * START_MS;
