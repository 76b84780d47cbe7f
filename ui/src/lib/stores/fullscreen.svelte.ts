// The window's full-screen state as the back end reports it.

import { listen, type Unlisten } from '../bridge';
import { commands } from '../commands';

export const fullscreenState = $state({ fullscreen: false });

export async function applyFullscreen(on: boolean): Promise<void> {
  try {
    const state = await commands.set_fullscreen(on);
    if (typeof state === 'boolean') fullscreenState.fullscreen = state;
  } catch (error) {
    console.warn('full screen change failed', error);
  }
}

export function flipFullscreen(): Promise<void> {
  return applyFullscreen(!fullscreenState.fullscreen);
}

export async function syncFullscreen(): Promise<void> {
  try {
    const state = await commands.is_fullscreen();
    if (typeof state === 'boolean') fullscreenState.fullscreen = state;
  } catch {
    // the next event or change reads it again
  }
}

/** Each "app:fullscreen" reads the state again; the payload is not trusted. */
export function watchFullscreen(): Promise<Unlisten> {
  return listen('app:fullscreen', () => void syncFullscreen());
}
