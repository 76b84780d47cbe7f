// The update check and download, as shown by the bottom bar.

import { commands } from '../commands';
import { translate } from '../i18n.svelte';
import { errorMessage } from './text';
import { showToast } from './toasts.svelte';
import type { ReadOnly } from './view';

// 'downloaded': the installer is stored and checked; the player never runs it, the user
// installs it and restarts (the bottom bar says so, and where it is).
export type UpdatePhase = 'idle' | 'checking' | 'available' | 'downloading' | 'downloaded' | 'current' | 'error';

const update = $state({
  state: 'idle' as UpdatePhase,
  current: '',
  latest: '',
  url: '',
  sha256: '',
  error: '',
});
export const updateState: ReadOnly<typeof update> = update;

export async function runUpdateCheck(verbose = false): Promise<void> {
  if (update.state === 'checking' || update.state === 'downloading') return;
  update.state = 'checking';
  update.error = '';
  try {
    const result = await commands.check_update();
    update.current = result.currentVersion;
    update.latest = result.latestVersion;
    update.url = result.installerUrl ?? '';
    update.sha256 = result.sha256 ?? '';
    update.state = result.updateAvailable ? 'available' : 'current';
    if (verbose) {
      if (result.updateAvailable) await downloadUpdate();
      else showToast(translate('update.upToDate'), 'success');
    }
  } catch (error) {
    console.warn('update check failed', error);
    update.state = 'error';
    update.error = errorMessage(error);
    if (verbose) showToast(translate('update.checkFailed'), 'error');
  }
}

export async function downloadUpdate(): Promise<void> {
  if (update.state !== 'available' || update.url === '') return;
  update.state = 'downloading';
  showToast(translate('update.downloading'), 'info', 8000);
  try {
    await commands.run_update(update.url, update.sha256);
    update.state = 'downloaded';
    showToast(translate('update.saved'), 'success', 8000);
  } catch (error) {
    console.warn('update download failed', error);
    update.state = 'available';
    showToast(translate('update.updateFailed'), 'error');
  }
}

export function silentUpdateCheck(): Promise<void> {
  return runUpdateCheck(false);
}
