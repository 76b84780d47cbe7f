// The page's colour theme and light/dark mode: attributes of the root element that select the
// style sheet's theme blocks, kept in local storage under oxl.theme and oxl.mode.

import themeData from './themes.json';
import { readStored, writeStored } from './storage';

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

export const themeState = $state<{ id: string; mode: Mode }>({ id: 'illetes', mode: 'dark' });

export function applyTheme(): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', themeState.id);
  root.setAttribute('data-mode', themeState.mode);
}

export function saveTheme(): void {
  writeStored('oxl.theme', themeState.id);
  writeStored('oxl.mode', themeState.mode);
}

/** At mount: take the stored theme and mode only when they are valid, then apply them. */
export function restoreTheme(): void {
  const id = readStored('oxl.theme');
  if (id !== null && themeIds.includes(id)) themeState.id = id;
  const mode = readStored('oxl.mode');
  if (mode === 'light' || mode === 'dark') themeState.mode = mode;
  applyTheme();
}

export function setTheme(id: string): void {
  if (!themeIds.includes(id)) return;
  themeState.id = id;
  saveTheme();
  applyTheme();
}

export function toggleMode(): void {
  themeState.mode = themeState.mode === 'dark' ? 'light' : 'dark';
  saveTheme();
  applyTheme();
}
