// The page's colour theme and light/dark mode: attributes of the root element that select the
// style sheet's theme blocks, kept in local storage under oxl.theme and oxl.mode.

import themeData from './themes.json';
import { readStored, writeStored } from './storage';
import type { ReadOnly } from './stores/view';

export interface ThemeInfo {
  id: string;
  swatch: string;
}

export const themes: readonly ThemeInfo[] = themeData.themes.map(({ id, swatch }) => ({ id, swatch }));
export const themeIds: readonly string[] = themes.map((t) => t.id);

export type Mode = 'light' | 'dark';

/** The shown name: the id with its first letter in upper case. */
export function themeName(id: string): string {
  return id.charAt(0).toUpperCase() + id.slice(1);
}

export function themeSwatch(id: string): string {
  return themes.find((t) => t.id === id)?.swatch ?? '';
}

const state = $state<{ id: string; mode: Mode }>({ id: 'illetes', mode: 'dark' });
export const themeState: ReadOnly<typeof state> = state;

export function applyTheme(): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', state.id);
  root.setAttribute('data-mode', state.mode);
}

export function saveTheme(): void {
  writeStored('oxl.theme', state.id);
  writeStored('oxl.mode', state.mode);
}

/** At mount: take the stored theme and mode only when they are valid, then apply them. */
export function restoreTheme(): void {
  const id = readStored('oxl.theme');
  if (id !== null && themeIds.includes(id)) state.id = id;
  const mode = readStored('oxl.mode');
  if (mode === 'light' || mode === 'dark') state.mode = mode;
  applyTheme();
}

export function setTheme(id: string): void {
  if (!themeIds.includes(id)) return;
  state.id = id;
  saveTheme();
  applyTheme();
}

export function toggleMode(): void {
  state.mode = state.mode === 'dark' ? 'light' : 'dark';
  saveTheme();
  applyTheme();
}
