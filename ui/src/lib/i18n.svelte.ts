// The page's language and its text lookup by dotted key with "{name}" placeholders.

import { readStored, writeStored } from './storage';
import { textTables, type TextTable } from './i18n/tables';
import type { ReadOnly } from './stores/view';

export const localeIds = ['en', 'de', 'es', 'fr', 'it', 'nl', 'pt'] as const;
export type LocaleId = (typeof localeIds)[number];

export const localeNames: Record<LocaleId, string> = {
  en: 'English',
  de: 'Deutsch',
  es: 'Español',
  fr: 'Français',
  it: 'Italiano',
  nl: 'Nederlands',
  pt: 'Português',
};

export function isLocaleId(id: unknown): id is LocaleId {
  return typeof id === 'string' && (localeIds as readonly string[]).includes(id);
}

function storedLocale(): LocaleId {
  const id = readStored('oxl.locale');
  return isLocaleId(id) ? id : 'en';
}

const state = $state<{ id: LocaleId }>({ id: storedLocale() });
export const localeState: ReadOnly<typeof state> = state;

export function applyLocale(): void {
  document.documentElement.setAttribute('lang', state.id);
}

export function setLocale(id: LocaleId): void {
  if (!isLocaleId(id) || id === state.id) return;
  state.id = id;
  writeStored('oxl.locale', id);
  applyLocale();
}

function lookup(table: TextTable, key: string): string | undefined {
  let node: TextTable | string | undefined = table;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export type TextParams = Record<string, string | number | boolean | null | undefined>;

/**
 * The text for a key in the current language, else in English, else the key itself. With
 * parameters every "{name}" is replaced by the value as text, names in the order given.
 */
export function translate(key: string, params?: TextParams): string {
  let text = lookup(textTables[state.id], key) ?? lookup(textTables.en, key) ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.replaceAll(`{${name}}`, String(value));
    }
  }
  return text;
}
