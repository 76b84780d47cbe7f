#!/usr/bin/env node
// Builds src/styles/themes.css from src/lib/themes.json: one block per theme with the same
// custom properties (layout, typography, seven colour families of eleven OKLCH shades with
// their contrast colours). The output is committed; run `npm run themes` after editing the
// theme list. `--check` fails when the committed file is out of date.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, '..', 'src', 'lib', 'themes.json');
const target = join(here, '..', 'src', 'styles', 'themes.css');

const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
const FAMILIES = ['primary', 'secondary', 'tertiary', 'success', 'warning', 'error', 'surface'];
const LIGHT_TEXT = 'oklch(99% 0 0)';

function parse(text) {
  const m = /^oklch\(\s*([\d.]+)(%?)\s+([\d.]+)\s+([\d.]+)\s*\)$/.exec(text.trim());
  if (!m) throw new Error(`not an oklch colour: ${text}`);
  const l = Number(m[1]) / (m[2] ? 100 : 1);
  return { l, c: Number(m[3]), h: Number(m[4]) };
}

const round = (v, digits) => Number(v.toFixed(digits));
const fmt = ({ l, c, h }) => `oklch(${round(l * 100, 2)}% ${round(c, 4)} ${round(((h % 360) + 360) % 360, 3)})`;
const lerp = (a, b, t) => a + (b - a) * t;

// Lightness positions of the shades lighter and darker than 500, as fractions of the way from
// the near-white end to shade 500 and from 500 to the near-black end.
const UP = [0, 0.12, 0.3, 0.52, 0.76];
const DOWN = [0.2, 0.42, 0.62, 0.82, 1];
const CHROMA = [0.12, 0.25, 0.45, 0.7, 0.9, 1, 0.95, 0.85, 0.7, 0.52, 0.4];

/** A ramp with `base` at shade 500, from nearly white (0.975) to nearly black (0.14). */
function ramp(base) {
  return SHADES.map((_, i) => {
    const l = i < 5 ? lerp(0.975, base.l, UP[i]) : i === 5 ? base.l : lerp(base.l, 0.14, DOWN[i - 6]);
    return i === 5 ? base : { l, c: base.c * CHROMA[i], h: base.h };
  });
}

/** The surface ramp between the given lightest and darkest surface. */
function surfaceRamp(lightest, darkest) {
  const at = [0, 0.04, 0.11, 0.21, 0.34, 0.48, 0.6, 0.71, 0.81, 0.91, 1];
  const h0 = lightest.c === 0 ? darkest.h : lightest.h;
  const h1 = darkest.c === 0 ? h0 : darkest.h;
  const peak = Math.max(lightest.c, darkest.c);
  return at.map((t, i) => {
    if (i === 0) return lightest;
    if (i === at.length - 1) return darkest;
    return {
      l: lerp(lightest.l, darkest.l, t),
      c: lerp(lightest.c, darkest.c, t) + 0.3 * peak * Math.sin(Math.PI * t),
      h: lerp(h0, h1, t),
    };
  });
}

function family(name, shades, dark, light, threshold, fixedText) {
  const lines = [];
  shades.forEach((s, i) => lines.push(`--color-${name}-${SHADES[i]}: ${s.text ?? fmt(s)};`));
  lines.push(`--color-${name}-contrast-dark: ${dark};`);
  lines.push(`--color-${name}-contrast-light: ${light};`);
  shades.forEach((s, i) => {
    const shade = SHADES[i];
    const onIt = fixedText?.[shade] ?? (s.l > threshold ? 'dark' : 'light');
    lines.push(`--color-${name}-contrast-${shade}: var(--color-${name}-contrast-${onIt});`);
  });
  return lines;
}

function block(theme, index) {
  const primary = parse(theme.swatch);
  const accentIsDark = theme.onAccent !== 'light';
  const darkOnPrimary = accentIsDark ? theme.onAccent : `oklch(10% .03 ${primary.h})`;
  const neutral = primary.c < 0.05;
  const secondary = { l: 0.6, c: neutral ? Math.max(primary.c, 0.02) : Math.max(primary.c * 0.6, 0.06), h: primary.h + 150 };
  const tertiary = { l: 0.64, c: neutral ? Math.max(primary.c, 0.03) : primary.c * 0.8, h: primary.h + 60 };
  const lightest = parse(theme.surface50);
  const darkest = parse(theme.surface950);

  const primaryShades = ramp(primary);
  primaryShades[5] = { ...primary, text: theme.swatch };
  const surface = surfaceRamp(lightest, darkest);
  surface[0] = { ...lightest, text: theme.surface50 };
  surface[10] = { ...darkest, text: theme.surface950 };

  // Typography differs a little from theme to theme.
  const headingWeight = ['400', '500', '600', '700', 'bold'][index % 5];
  const textShade = [900, 800, 700][index % 3];
  const textShadeDark = [50, 100][index % 2];
  const linkShade = [500, 600, 700][index % 3];
  const linkShadeDark = [400, 300, 500][index % 3];
  const bodyShade = [50, 100][(index + 1) % 2];
  const bodyShadeDark = [950, 900][(index + 1) % 2];
  const family_ = `InterVariable, Inter, ui-sans-serif, system-ui, sans-serif`;

  const lines = [
    '--spacing: .25rem;',
    '--text-scaling: 1.067;',
    '--radius-base: .375rem;',
    '--radius-container: .5rem;',
    '--default-border-width: 1px;',
    '--default-divide-width: 1px;',
    '--default-ring-width: 1px;',
    `--base-font-color: var(--color-surface-${textShade});`,
    `--base-font-color-dark: var(--color-surface-${textShadeDark});`,
    `--base-font-family: ${family_};`,
    '--base-font-size: inherit;',
    '--base-line-height: inherit;',
    '--base-font-weight: normal;',
    '--base-font-style: normal;',
    '--base-letter-spacing: 0em;',
    `--heading-font-color: var(--color-surface-${textShade === 700 ? 800 : 900});`,
    `--heading-font-color-dark: var(--color-surface-${textShadeDark});`,
    `--heading-font-family: ${family_};`,
    '--heading-font-size: inherit;',
    '--heading-line-height: inherit;',
    `--heading-font-weight: ${headingWeight};`,
    '--heading-font-style: normal;',
    `--heading-letter-spacing: ${index % 2 ? '-0.01em' : '0em'};`,
    `--anchor-font-color: var(--color-primary-${linkShade});`,
    `--anchor-font-color-dark: var(--color-primary-${linkShadeDark});`,
    '--anchor-font-family: inherit;',
    '--anchor-font-size: inherit;',
    '--anchor-line-height: inherit;',
    '--anchor-font-weight: inherit;',
    '--anchor-font-style: inherit;',
    '--anchor-letter-spacing: inherit;',
    '--anchor-text-decoration: none;',
    '--anchor-text-decoration-hover: underline;',
    `--body-background-color: var(--color-surface-${bodyShade});`,
    `--body-background-color-dark: var(--color-surface-${bodyShadeDark});`,
    ...family('primary', primaryShades, darkOnPrimary, LIGHT_TEXT,
      accentIsDark ? Math.min(0.62, primary.l - 0.005) : Math.max(0.62, primary.l + 0.005),
      { 500: accentIsDark ? 'dark' : 'light' }),
    ...family('secondary', ramp(secondary), `oklch(10% .03 ${round(secondary.h % 360, 3)})`, LIGHT_TEXT, 0.62),
    ...family('tertiary', ramp(tertiary), `oklch(10% .03 ${round(tertiary.h % 360, 3)})`, LIGHT_TEXT, 0.62),
    ...family('success', ramp({ l: 0.66, c: 0.17, h: 150 }), 'oklch(10% .03 150)', LIGHT_TEXT, 0.62),
    ...family('warning', ramp({ l: 0.77, c: 0.17, h: 75 }), 'oklch(10% .03 75)', LIGHT_TEXT, 0.62),
    ...family('error', ramp({ l: 0.6, c: 0.22, h: 25 }), 'oklch(10% .03 25)', LIGHT_TEXT, 0.62),
    ...family('surface', surface, theme.surface950, theme.surface50, 0.6),
  ];
  return `[data-theme='${theme.id}'] {\n${lines.map((l) => `  ${l}`).join('\n')}\n}\n`;
}

const { themes } = JSON.parse(readFileSync(source, 'utf8'));
const blocks = themes.map(block);
const counts = new Set(blocks.map((b) => (b.match(/^\s+--/gm) ?? []).length));
if (counts.size !== 1) throw new Error(`theme blocks differ in their properties: ${[...counts]}`);
const css =
  '/* Generated by scripts/gen-themes.mjs from src/lib/themes.json: do not edit by hand. */\n' +
  blocks.join('\n');

if (process.argv.includes('--check')) {
  const current = readFileSync(target, 'utf8');
  if (current !== css) {
    console.error('src/styles/themes.css is out of date: run npm run themes');
    process.exit(1);
  }
} else {
  writeFileSync(target, css);
  console.log(`${themes.length} themes, ${[...counts][0]} properties each -> ${target}`);
}
