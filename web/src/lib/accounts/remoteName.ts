// The rclone remote name of a new account, derived from its display name.
// rclone accepts only ASCII letters, digits, "_", "-", "." (and spaces, which
// the page turns into "-") and refuses a name that starts with "-"; anything
// else would make account_add fail for an ordinary name like "Mom's Drive".
// The native side checks the name again and makes it unique.

const FALLBACK_REMOTE_NAME = 'remote';

export function deriveRemoteName(displayName: string): string {
  const name = displayName
    .toLowerCase()
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9_.-]/g, '')
    .replace(/^-+/, '');
  return name === '' ? FALLBACK_REMOTE_NAME : name;
}
