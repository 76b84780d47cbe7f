// The update check and download, as shown by the bottom bar.

import { commands } from '../commands';
import { translate } from '../i18n.svelte';
import { errorMessage } from './text';
import { showToast } from './toasts.svelte';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'downloading' | 'current' | 'error';

export const updateState = $state({
  state: 'idle' as UpdatePhase,
  current: '',
  latest: '',
  url: '',
  sha256: '',
  error: '',
});

export async function runUpdateCheck(verbose = false): Promise<void> {
  if (updateState.state === 'checking' || updateState.state === 'downloading') return;
  updateState.state = 'checking';
  updateState.error = '';
  try {
    const result = await commands.check_update();
    updateState.current = result.currentVersion;
    updateState.latest = result.latestVersion;
    updateState.url = result.installerUrl ?? '';
    updateState.sha256 = result.sha256 ?? '';
    updateState.state = result.updateAvailable ? 'available' : 'current';
    if (verbose) {
      if (result.updateAvailable) await downloadUpdate();
      else showToast(translate('update.upToDate'), 'success');
    }
  } catch (error) {
    console.warn('update check failed', error);
    updateState.state = 'error';
    updateState.error = errorMessage(error);
    if (verbose) showToast(translate('update.checkFailed'), 'error');
  }
}

export async function downloadUpdate(): Promise<void> {
  if (updateState.state !== 'available' || updateState.url === '') return;
  updateState.state = 'downloading';
  showToast(translate('update.downloading'), 'info', 8000);
  try {
    await commands.run_update(updateState.url, updateState.sha256);
  } catch (error) {
    console.warn('update download failed', error);
    updateState.state = 'available';
    showToast(translate('update.updateFailed'), 'error');
  }
}

export function silentUpdateCheck(): Promise<void> {
  return runUpdateCheck(false);
}
