// The page's theme carried into the framed History and Manual pages: both take their colours
// only from a few custom properties on their root, so one style element that overrides them
// (and styles the scroll bars to match) recolours them. It is written when the framed
// document loads and again on the next animation frame after every theme or mode change.

import { themeState } from './theme.svelte';

export type FramedPage = 'history' | 'manual';

export const FRAME_STYLE_ID = 'sv-manual-theme';

const PAGE_PROPERTIES = ['--accent', '--bg', '--bg-card', '--fg', '--fg-muted', '--border'] as const;
export type PageColours = Record<(typeof PAGE_PROPERTIES)[number], string>;

const SCROLLBARS = `
::-webkit-scrollbar { width: 10px; height: 10px; }
::-webkit-scrollbar-track { background: transparent; }
::-webkit-scrollbar-thumb {
  background: color-mix(in srgb, var(--fg) 22%, transparent);
  border-radius: 6px;
  border: 2px solid transparent;
  background-clip: padding-box;
}`;

/** The style text for a framed page: its own properties set from the page's colours. */
export function frameThemeCss(page: FramedPage, c: PageColours): string {
  const properties: [string, string][] =
    page === 'history'
      ? [
          ['--accent', c['--accent']],
          ['--bg', c['--bg-card']],
          ['--fg', c['--fg']],
          ['--fg-muted', c['--fg-muted']],
          ['--border', c['--border']],
        ]
      : [
          ['--accent', c['--accent']],
          ['--accent2', `color-mix(in srgb, ${c['--accent']} 72%, #000)`],
          ['--bg', c['--bg']],
          ['--bg-card', c['--bg-card']],
          ['--fg', c['--fg']],
          ['--fg-muted', c['--fg-muted']],
          ['--border', c['--border']],
        ];
  const body = properties.map(([name, value]) => `  ${name}: ${value};`).join('\n');
  return (
    `:root {\n${body}\n  scrollbar-width: thin;\n` +
    `  scrollbar-color: color-mix(in srgb, var(--fg) 24%, transparent) transparent;\n}` +
    SCROLLBARS
  );
}

/** Writes the page's current colours into the framed document, when it is there to take them. */
export function applyFrameTheme(frame: HTMLIFrameElement, page: FramedPage): void {
  let doc: Document | null;
  try {
    doc = frame.contentDocument;
  } catch {
    return;
  }
  if (!doc?.head) return;
  const style = getComputedStyle(document.documentElement);
  const colours = Object.fromEntries(
    PAGE_PROPERTIES.map((name) => [name, style.getPropertyValue(name).trim()]),
  ) as PageColours;
  if (colours['--accent'] === '') return;
  let element = doc.getElementById(FRAME_STYLE_ID);
  if (!element) {
    element = doc.createElement('style');
    element.id = FRAME_STYLE_ID;
    doc.head.appendChild(element);
  }
  element.textContent = frameThemeCss(page, colours);
}

/** Action for the frame element: themes each document it loads and follows theme changes. */
export function themedFrame(frame: HTMLIFrameElement, page: FramedPage): { destroy(): void } {
  const apply = () => applyFrameTheme(frame, page);
  frame.addEventListener('load', apply);
  $effect(() => {
    void themeState.id;
    void themeState.mode;
    // The root's attributes are already set; the style is read once they have taken effect.
    const pending = requestAnimationFrame(apply);
    return () => cancelAnimationFrame(pending);
  });
  return { destroy: () => frame.removeEventListener('load', apply) };
}
