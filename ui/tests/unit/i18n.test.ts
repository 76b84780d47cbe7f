import { beforeEach, describe, expect, it, vi } from 'vitest';
import { textTables, type TextTable } from '../../src/lib/i18n/tables';

function flatten(table: TextTable, prefix = ''): [string, string][] {
  return Object.entries(table).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : flatten(v, `${prefix}${k}.`),
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

async function freshI18n() {
  vi.resetModules();
  return import('../../src/lib/i18n.svelte');
}

describe('text tables', () => {
  const english = flatten(textTables.en);

  it('English has the 197 keys', () => {
    expect(english).toHaveLength(197);
  });

  it.each(Object.keys(textTables).filter((id) => id !== 'en'))('%s has the same keys in the same order', (id) => {
    const keys = flatten(textTables[id as keyof typeof textTables]).map(([k]) => k);
    expect(keys).toEqual(english.map(([k]) => k));
  });

  it.each(Object.keys(textTables))('%s keeps the placeholders of every English text and leaves no text empty', (id) => {
    const table = new Map(flatten(textTables[id as keyof typeof textTables]));
    for (const [key, text] of english) {
      const translated = table.get(key)!;
      expect(translated.trim(), key).not.toBe('');
      expect(placeholders(translated), key).toEqual(placeholders(text));
    }
  });

  it.each(Object.keys(textTables))('%s labels the system host as PulseAudio / PipeWire and names the product', (id) => {
    const table = new Map(flatten(textTables[id as keyof typeof textTables]));
    expect(table.get('config.hostWasapi')).toContain('PulseAudio / PipeWire');
    expect(table.get('player.welcome')).toBe('Sorvanta Player');
    expect(table.get('common.copyright')).toContain('{year}');
  });
});

describe('translate', () => {
  beforeEach(() => {
    localStorage.clear();
  });

  it('fills every occurrence of each named placeholder and keeps unknown ones', async () => {
    const { translate } = await freshI18n();
    expect(translate('playlist.errTooLarge', { limit: 16 })).toBe('The playlist file is larger than 16 MB.');
    expect(translate('playlist.errTooLarge')).toBe('The playlist file is larger than {limit} MB.');
    expect(translate('config.channelPair', { a: 1, b: 2 })).toBe('Channels 1 & 2');
    expect(translate('config.remotePortBusy', { proto: 'UDP' })).toBe(
      'UDP port {port} could not be opened — another program may be using it.',
    );
  });

  it.each([
    ['playlist', 'a section gives the key itself'],
    ['playlist.errTooLarge.more', 'a path through a text gives the key itself'],
    ['nope.missing', 'an unknown key gives the key itself'],
    ['', 'the empty key gives itself'],
  ])('%s: %s', async (key) => {
    const { translate } = await freshI18n();
    expect(translate(key)).toBe(key);
  });

  it('replaces placeholders without interpreting the value', async () => {
    const { translate } = await freshI18n();
    expect(translate('player.playFailed', { name: '<b>{name}</b>' })).toBe('<b>{name}</b> could not be played.');
  });

  it('reads the stored language at load and falls back to English for an unknown one', async () => {
    localStorage.setItem('oxl.locale', 'de');
    let i18n = await freshI18n();
    expect(i18n.localeState.id).toBe('de');
    expect(i18n.translate('common.close')).toBe('Schließen');

    localStorage.setItem('oxl.locale', 'klingon');
    i18n = await freshI18n();
    expect(i18n.localeState.id).toBe('en');
  });
});

describe('setLocale', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.setAttribute('lang', 'en');
  });

  it('switches the language, stores it and sets the lang attribute', async () => {
    const { setLocale, localeState, translate } = await freshI18n();
    setLocale('fr');
    expect(localeState.id).toBe('fr');
    expect(localStorage.getItem('oxl.locale')).toBe('fr');
    expect(document.documentElement.getAttribute('lang')).toBe('fr');
    expect(translate('common.close')).toBe('Fermer');
  });

  it('does nothing for the current language', async () => {
    const { setLocale } = await freshI18n();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    setLocale('en');
    expect(setItem).not.toHaveBeenCalled();
    expect(localStorage.getItem('oxl.locale')).toBeNull();
    setItem.mockRestore();
  });

  it('keeps working when local storage refuses writes', async () => {
    const { setLocale, localeState } = await freshI18n();
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    setLocale('nl');
    expect(localeState.id).toBe('nl');
    setItem.mockRestore();
  });
});
