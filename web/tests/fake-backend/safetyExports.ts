// The save dialog, the activity and debug-log exports and batch undo of the
// fake native side.
//
// The save dialog answers the paths queued in `saveAnswers` (null: the user
// cancelled; an empty queue cancels too). Like the native side, an export is
// written only to a path the dialog answered, once; any other path is refused
// with the native text. Written exports land in `files`. An undo answers the
// result seeded for its batch, or reverses nothing for a batch it does not
// know, as the native side answers "Empty batch".
import type { FakeBackend, FakeCommands } from './backend';

export const EXPORT_PATH_REFUSED = 'Export path was not chosen in the save dialog';

export interface FakeUndoResult {
  batch_id: string;
  operations_reversed: number;
  operations_failed: number;
  errors: string[];
}

export interface SafetyExportSeed {
  saveAnswers?: Array<string | null>;
  undoResults?: Record<string, FakeUndoResult>;
  debugLog?: string;
}

export interface SafetyExportState {
  saveAnswers: Array<string | null>;
  grantedPaths: string[];
  files: Record<string, string>;
  undoResults: Record<string, FakeUndoResult>;
  undone: string[];
  debugLog: string;
}

export function safetyExportState(seed: SafetyExportSeed | undefined): SafetyExportState {
  const copy = JSON.parse(JSON.stringify(seed ?? {})) as SafetyExportSeed;
  return {
    saveAnswers: copy.saveAnswers ?? [],
    grantedPaths: [],
    files: {},
    undoResults: copy.undoResults ?? {},
    undone: [],
    debugLog: copy.debugLog ?? '',
  };
}

function takeGrant(b: FakeBackend, path: string): void {
  const state = b.state.safetyExports;
  const at = state.grantedPaths.indexOf(path);
  if (at < 0) throw EXPORT_PATH_REFUSED;
  state.grantedPaths.splice(at, 1);
}

export const SAFETY_EXPORT_COMMANDS: FakeCommands = {
  dialog_save: {
    keys: [],
    body: (b) => {
      const state = b.state.safetyExports;
      const answer = state.saveAnswers.length > 0 ? state.saveAnswers.shift()! : null;
      if (answer !== null) state.grantedPaths.push(answer);
      return answer;
    },
  },
  logs_export: {
    keys: ['path', 'content'],
    body: (b, a) => {
      const path = String(a.path);
      takeGrant(b, path);
      b.state.safetyExports.files[path] = String(a.content);
      return null;
    },
  },
  logs_export_debug: {
    keys: ['path'],
    body: (b, a) => {
      const path = String(a.path);
      takeGrant(b, path);
      b.state.safetyExports.files[path] = b.state.safetyExports.debugLog;
      return null;
    },
  },
  safety_undo_batch: {
    keys: ['batchId'],
    body: (b, a) => {
      const batchId = String(a.batchId);
      const result = b.state.safetyExports.undoResults[batchId];
      if (!result) throw 'Empty batch';
      b.state.safetyExports.undone.push(batchId);
      return result;
    },
  },
};
