// The window-wide keyboard shortcuts. They stay quiet while the user types in a field or while
// a dialog is open; the bars' pop-up lists do not block them.

import { applyFullscreen, flipFullscreen, fullscreenState } from './stores/fullscreen.svelte';
import { anyDialogOpen } from './stores/panels.svelte';
import { playerStore } from './stores/player.svelte';

const SEEK_STEP_MS = 10000;
const VOLUME_STEP = 5;

const actions: Record<string, () => Promise<unknown>> = {
  Space: () => playerStore.togglePlay(),
  ArrowLeft: () => playerStore.seekRelative(-SEEK_STEP_MS),
  ArrowRight: () => playerStore.seekRelative(SEEK_STEP_MS),
  ArrowUp: () => playerStore.setVolume(playerStore.volume + VOLUME_STEP),
  ArrowDown: () => playerStore.setVolume(playerStore.volume - VOLUME_STEP),
  KeyM: () => playerStore.toggleMute(),
  KeyF: () => flipFullscreen(),
  KeyS: () => playerStore.stop(),
  Period: () => playerStore.stepFrame(),
  KeyN: () => playerStore.nextEntry(),
  KeyP: () => playerStore.previousEntry(),
};

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.tagName === 'INPUT' ||
    target.tagName === 'TEXTAREA' ||
    target.tagName === 'SELECT' ||
    target.isContentEditable
  );
}

export function handleShortcut(event: KeyboardEvent): void {
  if (isTyping(event.target) || anyDialogOpen()) return;
  if (event.code === 'Escape') {
    if (!fullscreenState.fullscreen) return; // the default stays
    event.preventDefault();
    void applyFullscreen(false);
    return;
  }
  const action = actions[event.code];
  if (!action) return;
  event.preventDefault();
  // A failed command leaves the store as it was; nothing is shown.
  action().catch(() => {});
}
