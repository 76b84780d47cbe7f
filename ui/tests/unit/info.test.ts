import { describe, expect, it } from 'vitest';
import { licenceFor, licenceTexts } from '../../src/content/licence';
import { frameThemeCss, type PageColours } from '../../src/lib/frameTheme.svelte';
import { groupSerial } from '../../src/lib/serial';
import { makerWebAddress, newsPageAddress } from '../../src/lib/site';

describe('groupSerial', () => {
  it.each([
    ['KWEN0123456789abcdef01234567', 'KWEN-0123-4567-89ab-cdef-0123-4567'],
    ['—', '—'],
    ['', ''],
    ['ABCD', 'ABCD'],
    ['ABCDE', 'ABCD-E'],
    ['ABCDEFGH', 'ABCD-EFGH'],
    ['ABCDEFGHIJ', 'ABCD-EFGH-IJ'],
  ])('%j shows as %j', (serial, shown) => {
    expect(groupSerial(serial)).toBe(shown);
  });

  it('cuts the installation serial into seven groups, the first "KWEN"', () => {
    const groups = groupSerial('KWEN' + 'f'.repeat(24)).split('-');
    expect(groups).toHaveLength(7);
    expect(groups[0]).toBe('KWEN');
    expect(groups.every((g) => g.length === 4)).toBe(true);
  });
});

describe('frameThemeCss', () => {
  const page: PageColours = {
    '--accent': 'oklch(0.76 0.177 59)',
    '--bg': 'rgb(1, 2, 3)',
    '--bg-card': 'rgb(4, 5, 6)',
    '--fg': 'rgb(7, 8, 9)',
    '--fg-muted': 'rgb(10, 11, 12)',
    '--border': 'rgb(13, 14, 15)',
  };
  const rootRule = (css: string) =>
    Object.fromEntries(
      [...css.slice(css.indexOf(':root {'), css.indexOf('}')).matchAll(/(--[\w-]+): ([^;]+);/g)].map((m) => [m[1], m[2]]),
    );

  it('gives the history page the card background as its background', () => {
    expect(rootRule(frameThemeCss('history', page))).toEqual({
      '--accent': 'oklch(0.76 0.177 59)',
      '--bg': 'rgb(4, 5, 6)',
      '--fg': 'rgb(7, 8, 9)',
      '--fg-muted': 'rgb(10, 11, 12)',
      '--border': 'rgb(13, 14, 15)',
    });
  });

  it('gives the manual the page colours and a second accent darkened with black', () => {
    expect(rootRule(frameThemeCss('manual', page))).toEqual({
      '--accent': 'oklch(0.76 0.177 59)',
      '--accent2': 'color-mix(in srgb, oklch(0.76 0.177 59) 72%, #000)',
      '--bg': 'rgb(1, 2, 3)',
      '--bg-card': 'rgb(4, 5, 6)',
      '--fg': 'rgb(7, 8, 9)',
      '--fg-muted': 'rgb(10, 11, 12)',
      '--border': 'rgb(13, 14, 15)',
    });
  });

  it.each(['history', 'manual'] as const)('styles thin scroll bars in the %s page', (kind) => {
    const css = frameThemeCss(kind, page);
    expect(css).toContain('scrollbar-width: thin;');
    expect(css).toContain('scrollbar-color: color-mix(in srgb, var(--fg) 24%, transparent) transparent;');
    expect(css).toMatch(/::-webkit-scrollbar \{ width: 10px; height: 10px; \}/);
    expect(css).toMatch(/::-webkit-scrollbar-thumb \{[^}]*color-mix\(in srgb, var\(--fg\) 22%, transparent\)[^}]*border-radius: 6px;[^}]*border: 2px solid transparent;[^}]*background-clip: padding-box;/);
  });
});

describe('licenceFor', () => {
  it.each(Object.keys(licenceTexts))('%s has two intro paragraphs, eleven sections and a copyright line', (id) => {
    const text = licenceFor(id);
    expect(text).toBe(licenceTexts[id as keyof typeof licenceTexts]);
    expect(text.intro).toHaveLength(2);
    expect(text.sections).toHaveLength(11);
    expect(text.copyright).not.toBe('');
  });

  it.each(['xx', '', 'EN', 'constructor'])('a language without text (%j) falls back to English', (id) => {
    expect(licenceFor(id)).toBe(licenceTexts.en);
  });
});

describe('site addresses', () => {
  it('puts the news page on the maker\'s web site over HTTPS', () => {
    expect(makerWebAddress).toMatch(/^https:\/\/[^/]+$/);
    expect(newsPageAddress).toBe(`${makerWebAddress}/news/index.html`);
  });
});
