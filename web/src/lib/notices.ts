// The one way a view or store raises a notice: a toast, a desktop
// notification, both or nothing, as the notice's channel preference says.
import { useUiStore, type Toast, type ToastLevel } from '../stores/ui.svelte';
import { errorText, uiLog } from './bridge';
import { transport } from './bridge/transport';
import { plainError, type PlainError } from './plainError';

const SCOPE = 'notifications';

export type NotificationChannel = 'off' | 'inapp' | 'system' | 'both';

export interface NoticeOptions {
  isTest?: boolean;
  // The raw text of a failure, behind the toast's "Details".
  error?: string;
}

let notifySendSeen = false;

// Forgets that notify-send answered once (tests).
export function resetNoticeState(): void {
  notifySendSeen = false;
}

function toast(level: ToastLevel, title: string, detail: string | undefined, error?: string): void {
  try {
    const shown: Omit<Toast, 'id'> = { level, title };
    if (detail !== undefined) shown.detail = detail;
    if (error !== undefined) shown.error = error;
    useUiStore().showToast(shown);
  } catch (error) {
    uiLog.warn(SCOPE, 'showToast failed', error);
  }
}

// Runs the desktop's notify-send through the native side. Called without
// the bridge's time-out: a notification daemon that is slow to answer is
// no failure of the page.
async function notifySend(title: string, body: string): Promise<boolean> {
  try {
    await transport().invoke('notify_send_linux', { title, body });
    if (!notifySendSeen) {
      notifySendSeen = true;
      uiLog.info(SCOPE, 'Linux notify-send fallback is available');
    }
    return true;
  } catch (error) {
    uiLog.warn(SCOPE, 'Linux notify-send fallback failed', { title, error: errorText(error) });
    return false;
  }
}

// Never rejects. The native side raises its own desktop notifications for
// sync events, so on the system channel only a test notice goes out from
// here.
export async function deliverNotification(
  channel: NotificationChannel | string,
  level: ToastLevel,
  title: string,
  detail?: string,
  options?: NoticeOptions,
): Promise<void> {
  try {
    if (channel === 'inapp' || channel === 'both') toast(level, title, detail, options?.error);
    if ((channel === 'system' || channel === 'both') && options?.isTest === true) {
      await notifySend(title, detail ?? '');
    }
  } catch (error) {
    uiLog.warn(SCOPE, 'deliverNotification failed', error);
  }
}

// `error`, when given, is the native side's text of the failure, behind
// "Details".
export function showErrorToast(title: string, detail?: string, error?: string): void {
  toast('error', title, detail, error);
}

// A failure the native side reported: its plain words, the raw text behind
// "Details" (none when the native side already worded it for the user).
export function showFailureToast(title: string, raw: string, fallback: string): void {
  const plain = plainError(raw, fallback);
  toast('error', title, plain.summary, rawBehind(plain));
}

// The raw text worth a "Details" toggle, if any.
export function rawBehind(plain: PlainError): string | undefined {
  return plain.detail !== plain.summary && plain.detail !== '' ? plain.detail : undefined;
}

export function sendTestNotice(): Promise<void> {
  return deliverNotification(
    'both',
    'info',
    'Notifications are working',
    'In-app and system notifications are set up correctly.',
    { isTest: true },
  );
}
