// The window's full-screen state as the back end reports it.

import { listen, type Unlisten } from '../bridge';
import { commands } from '../commands';
import type { ReadOnly } from './view';

const state = $state({ fullscreen: false });
export const fullscreenState: ReadOnly<typeof state> = state;

export async function applyFullscreen(on: boolean): Promise<void> {
  try {
    const answer = await commands.set_fullscreen(on);
    if (typeof answer === 'boolean') state.fullscreen = answer;
  } catch (error) {
    console.warn('full screen change failed', error);
  }
}

export function flipFullscreen(): Promise<void> {
  return applyFullscreen(!state.fullscreen);
}

export async function syncFullscreen(): Promise<void> {
  try {
    const answer = await commands.is_fullscreen();
    if (typeof answer === 'boolean') state.fullscreen = answer;
  } catch {
    // the next event or change reads it again
  }
}

/** Each "app:fullscreen" reads the state again; the payload is not trusted. */
export function watchFullscreen(): Promise<Unlisten> {
  return listen('app:fullscreen', () => void syncFullscreen());
}
