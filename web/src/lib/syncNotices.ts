// The notices of sync runs: started, completed, failed and conflicts, each
// on the channel its preference names.
import { useSettingsStore } from '../stores/settings.svelte';
import { PROVIDER_NAMES } from './constants';
import { deliverNotification, rawBehind } from './notices';
import { plainError } from './plainError';

export interface CompletionSummary {
  provider?: string;
  accountName?: string;
  fileNames?: string[];
  totalFiles: number;
  action?: string;
}

type ChannelKey = 'notifyOnSyncStart' | 'notifyOnSyncComplete' | 'notifyOnSyncError' | 'notifyOnConflict';

function channel(key: ChannelKey): string {
  return useSettingsStore().settings[key];
}

export function completionNoticeBody(summary: CompletionSummary, label: string): string {
  const action = summary.action || 'synced';
  const name = summary.accountName || label || '';
  const total = summary.totalFiles;
  if (total === 0) return name ? `${name} — already up to date` : 'Already up to date';
  const names = summary.fileNames ?? [];
  if (names.length > 0) {
    const shown = names.slice(0, 2);
    const more = total - shown.length;
    const list = shown.join(', ') + (more > 0 ? ` +${more} more` : '');
    return name ? `${name} · ${list} — ${action}` : `${list} — ${action}`;
  }
  const count = total === 1 ? '1 file' : `${total} files`;
  return name ? `${name} — ${count} ${action}` : `${count} ${action}`;
}

export function notifySyncStarted(label: string): Promise<void> {
  return deliverNotification(channel('notifyOnSyncStart'), 'info', 'Sync started', label);
}

export function notifySyncComplete(
  label: string,
  _count: number,
  summary: CompletionSummary,
): Promise<void> {
  const title = summary.provider ? (PROVIDER_NAMES[summary.provider] ?? summary.provider) : 'Quorvane';
  return deliverNotification(
    channel('notifyOnSyncComplete'),
    'info',
    title,
    completionNoticeBody(summary, label),
  );
}

// Said when a failed sync's text is not one the page knows how to word.
export const SYNC_FAILED_FALLBACK = 'The sync could not finish.';

export function notifySyncFailed(label: string, error: string): Promise<void> {
  const plain = plainError(error, SYNC_FAILED_FALLBACK);
  return deliverNotification(
    channel('notifyOnSyncError'),
    'error',
    'Sync failed',
    `${label} — ${plain.summary}`,
    { error: rawBehind(plain) },
  );
}

export function notifySyncConflict(label: string, text: string, via?: string): Promise<void> {
  return deliverNotification(via ?? channel('notifyOnConflict'), 'warning', 'Sync conflict', `${label} — ${text}`);
}

// The last component of a local path, the whole path when that is empty.
export function labelFromPath(path: string): string {
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1];
  return last === '' ? path : last;
}
