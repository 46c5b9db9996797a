// The framework's folder picker: one directory, or null when cancelled.
// A picker that cannot open is written to the page's log and counts as a
// cancel, so the caller's field keeps what it had.
import { errorText } from '../errorText';
import { uiLog } from '../log';
import { transport } from '../bridge/transport';

export async function pickFolder(title: string, defaultPath?: string): Promise<string | null> {
  try {
    const args: Record<string, unknown> = { directory: true, multiple: false, title };
    if (defaultPath) args.defaultPath = defaultPath;
    // The user may take as long as they like: no time-out.
    const chosen = await transport().invoke('dialog_open', args);
    return typeof chosen === 'string' ? chosen : null;
  } catch (error) {
    uiLog.error('folder-picker', 'Failed to open directory picker', errorText(error));
    return null;
  }
}
