// The local folder the mapping dialog proposes: under the user's home
// folder, named after the account and the cloud folder
// ("/home/ana/Work/Docs"). The native side names no home folder itself; its
// data folder lies at "<home>/.local/share/..." unless the user moved it,
// and then nothing is proposed.
import { invokeCommand } from '../bridge';
import { onStoresReset } from '../../stores/registry';

const SCOPE = 'pairs';
const DATA_UNDER_HOME = /^(\/.+?)\/\.local\/share\//;

let home: Promise<string | null> | null = null;
onStoresReset(() => {
  home = null;
});

export function homeFolder(): Promise<string | null> {
  home ??= invokeCommand<{ syncStateDbPath?: string } | null>('settings_system_info', {}, SCOPE)
    .then((info) => DATA_UNDER_HOME.exec(info?.syncStateDbPath ?? '')?.[1] ?? null)
    .catch(() => null);
  return home;
}

// A name may hold a slash; within one folder name it becomes a blank.
const folderName = (name: string) => name.replace(/\//g, ' ').trim();

export function proposedFolder(homePath: string, accountName: string, cloudPath: string): string {
  const parts = [accountName, ...cloudPath.split('/')].map(folderName).filter((p) => p !== '');
  return [homePath, ...parts].join('/');
}
