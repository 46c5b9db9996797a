// The one way a view or store raises a notice: a toast, a desktop
// notification, both or nothing, as the notice's channel preference says.
import { useUiStore, type ToastLevel } from '../stores/ui.svelte';
import { errorText, uiLog } from './bridge';
import { transport } from './bridge/transport';

const SCOPE = 'notifications';

export type NotificationChannel = 'off' | 'inapp' | 'system' | 'both';

export interface NoticeOptions {
  isTest?: boolean;
}

let notifySendSeen = false;

// Forgets that notify-send answered once (tests).
export function resetNoticeState(): void {
  notifySendSeen = false;
}

function toast(level: ToastLevel, title: string, detail: string | undefined): void {
  try {
    useUiStore().showToast(detail === undefined ? { level, title } : { level, title, detail });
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
    if (channel === 'inapp' || channel === 'both') toast(level, title, detail);
    if ((channel === 'system' || channel === 'both') && options?.isTest === true) {
      await notifySend(title, detail ?? '');
    }
  } catch (error) {
    uiLog.warn(SCOPE, 'deliverNotification failed', error);
  }
}

export function showErrorToast(title: string, detail?: string): void {
  toast('error', title, detail);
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
