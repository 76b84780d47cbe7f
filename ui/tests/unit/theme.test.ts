import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath, URL as NodeURL } from 'node:url';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const root = fileURLToPath(new NodeURL('../..', import.meta.url));

async function freshTheme() {
  vi.resetModules();
  return import('../../src/lib/theme.svelte');
}

const attrs = () => [
  document.documentElement.getAttribute('data-theme'),
  document.documentElement.getAttribute('data-mode'),
];

describe('restoreTheme', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.removeAttribute('data-theme');
    document.documentElement.removeAttribute('data-mode');
  });

  it.each([
    [null, null, 'illetes', 'dark'],
    ['soller', 'light', 'soller', 'light'],
    ['mallorca-dark', 'light', 'illetes', 'light'],
    ['deia', 'Dark', 'deia', 'dark'],
    ['ALARO', 'LIGHT', 'illetes', 'dark'],
  ])('stored theme %s and mode %s give %s %s', async (theme, mode, id, m) => {
    if (theme !== null) localStorage.setItem('oxl.theme', theme);
    if (mode !== null) localStorage.setItem('oxl.mode', mode);
    const { restoreTheme, themeState } = await freshTheme();
    restoreTheme();
    expect([themeState.id, themeState.mode]).toEqual([id, m]);
    expect(attrs()).toEqual([id, m]);
  });

  it('keeps the defaults when local storage cannot be read', async () => {
    const getItem = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    const { restoreTheme } = await freshTheme();
    restoreTheme();
    expect(attrs()).toEqual(['illetes', 'dark']);
    getItem.mockRestore();
  });
});

describe('toggleMode and setTheme', () => {
  beforeEach(() => localStorage.clear());

  it('toggling twice returns to the same mode and leaves both keys written', async () => {
    const { toggleMode, themeState } = await freshTheme();
    toggleMode();
    expect(themeState.mode).toBe('light');
    expect(attrs()[1]).toBe('light');
    toggleMode();
    expect(themeState.mode).toBe('dark');
    expect(localStorage.getItem('oxl.mode')).toBe('dark');
    expect(localStorage.getItem('oxl.theme')).toBe('illetes');
  });

  it('ignores an unknown theme and applies a known one', async () => {
    const { setTheme, themeState } = await freshTheme();
    setTheme('mallorca-dark');
    expect(themeState.id).toBe('illetes');
    expect(localStorage.getItem('oxl.theme')).toBeNull();
    setTheme('valdemossa');
    expect(attrs()[0]).toBe('valdemossa');
    expect(localStorage.getItem('oxl.theme')).toBe('valdemossa');
  });
});

describe('theme style sheet', () => {
  const css = readFileSync(`${root}/src/styles/themes.css`, 'utf8');

  it('is what the generator makes of the theme list', () => {
    expect(() => execFileSync('node', [`${root}/scripts/gen-themes.mjs`, '--check'], { stdio: 'pipe' })).not.toThrow();
  });

  it('has one block per theme id, each with the same 203 properties and the swatch as primary 500', async () => {
    const { themes } = await freshTheme();
    expect(themes.map((t) => t.id)).toEqual([
      'alaro', 'alcudia', 'andratx', 'banyalbufar', 'bedinat', 'cabrera', 'capdepera', 'deia', 'dragonera',
      'formentor', 'fornalutx', 'illetes', 'manacor', 'palmanova', 'sineu', 'soller', 'valdemossa',
    ]);
    let names: string[] | null = null;
    for (const theme of themes) {
      const block = new RegExp(`\\[data-theme='${theme.id}'\\] \\{([^}]*)\\}`).exec(css)?.[1];
      expect(block, theme.id).toBeDefined();
      const props = [...block!.matchAll(/(--[\w-]+):/g)].map((m) => m[1]);
      expect(props).toHaveLength(203);
      names ??= props;
      expect(props).toEqual(names);
      expect(block).toContain(`--color-primary-500: ${theme.swatch};`);
    }
  });

  it('writes dark text on the accent exactly for the themes whose accent is light', () => {
    const darkOnAccent = ['alaro', 'alcudia', 'cabrera', 'illetes'];
    for (const m of css.matchAll(/\[data-theme='([\w-]+)'\] \{([^}]*)\}/g)) {
      const on = /--color-primary-contrast-500: var\(--color-primary-contrast-(dark|light)\)/.exec(m[2])![1];
      expect(on, m[1]).toBe(darkOnAccent.includes(m[1]) ? 'dark' : 'light');
    }
  });
});
