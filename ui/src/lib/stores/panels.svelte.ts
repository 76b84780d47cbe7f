// Which dialog is open, and whether a bar's pop-up list is open. The ten dialogs block the
// keyboard shortcuts; any of them or a pop-up hides the native video.

import type { ReadOnly } from './view';

export const dialogNames = [
  'about',
  'credits',
  'eula',
  'history',
  'news',
  'manual',
  'feedback',
  'config',
  'media',
  'stream',
] as const;

export type DialogName = (typeof dialogNames)[number];

/** The inputs every dialog takes from the shell: its flag and the operation that clears it. */
export interface DialogProps {
  open?: boolean;
  onclose?: () => void;
}

type Flags = Record<DialogName, { open: boolean }> & { topbar: boolean; transport: boolean };

const flags = $state<Flags>({
  about: { open: false },
  credits: { open: false },
  eula: { open: false },
  history: { open: false },
  news: { open: false },
  manual: { open: false },
  feedback: { open: false },
  config: { open: false },
  media: { open: false },
  stream: { open: false },
  topbar: false,
  transport: false,
});
export const panelState: ReadOnly<Flags> = flags;

export type PopupName = 'topbar' | 'transport';

/** A bar reports whether one of its pop-up lists is open. */
export function setPopupOpen(name: PopupName, open: boolean): void {
  flags[name] = open;
}

// These three are reached from About and take its place.
const OPENED_FROM_ABOUT: readonly DialogName[] = ['credits', 'eula', 'history'];

export function openPanel(name: DialogName): void {
  if (OPENED_FROM_ABOUT.includes(name)) flags.about.open = false;
  flags[name].open = true;
}

export function closePanel(name: DialogName): void {
  flags[name].open = false;
}

/** One of the ten dialogs is open (the shortcuts look only at these). */
export function anyDialogOpen(): boolean {
  return dialogNames.some((name) => panelState[name].open);
}

/** A dialog or either pop-up is open: the native video must not cover the page. */
export function anyPanelOpen(): boolean {
  return anyDialogOpen() || panelState.topbar || panelState.transport;
}
