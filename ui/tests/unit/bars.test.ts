import { describe, expect, it } from 'vitest';
import {
  artworkMax,
  entryTooltip,
  hoverTime,
  inHoverBand,
  nextDisabled,
  pointerFraction,
  rateLabel,
  seekProgress,
  speakerIcon,
  videoSummary,
} from '../../src/lib/bars';

describe('seek bar', () => {
  it.each([
    [30_000, 60_000, 0, 50],
    [90_000, 60_000, 0, 100],
    [-5, 60_000, 0, 0],
    [0, 0, 0.25, 25],
    [0, 0, 0, 0],
    [0, 0, -1, 0],
  ])('time %s of %s, position %s: %s %%', (t, d, pos, pct) => {
    expect(seekProgress(t, d, pos)).toBeCloseTo(pct, 9);
  });

  it.each([
    [150, 100, 200, 0.25],
    [50, 100, 200, 0],
    [400, 100, 200, 1],
    [150, 100, 0, 0],
  ])('pointer at %s on a bar from %s, %s wide: fraction %s', (x, left, width, f) => {
    expect(pointerFraction(x, left, width)).toBe(f);
  });

  it('follows the hover within the edges and 15 px above or below', () => {
    const r = { left: 100, right: 300, top: 500, bottom: 518 };
    expect(inHoverBand(200, 486, r)).toBe(true);
    expect(inHoverBand(200, 533, r)).toBe(true);
    expect(inHoverBand(200, 484, r)).toBe(false);
    expect(inHoverBand(99, 505, r)).toBe(false);
    expect(inHoverBand(301, 505, r)).toBe(false);
  });

  it.each([
    [0.5, 7_200_000, '01:00:00'],
    [0.5, 0, '00:00:00'],
    [1, 61_999, '00:01:01'],
  ])('hover at %s of %s ms reads %s', (f, d, text) => {
    expect(hoverTime(f, d)).toBe(text);
  });
});

describe('transport bar', () => {
  it.each([
    [1, '1x'],
    [0.75, '0.75x'],
    [3, '3x'],
  ])('rate %s shows %s', (rate, text) => {
    expect(rateLabel(rate)).toBe(text);
  });

  it.each([
    [80, false, 'high'],
    [50, false, 'high'],
    [49, false, 'low'],
    [0, false, 'muted'],
    [80, true, 'muted'],
  ])('volume %s muted %s: %s speaker', (v, m, icon) => {
    expect(speakerIcon(v, m)).toBe(icon);
  });

  it('adds the entry number to the queue tooltips', () => {
    expect(entryTooltip('Next playlist entry', 1, 4)).toBe('Next playlist entry (2 / 4)');
    expect(entryTooltip('Next playlist entry', null, 4)).toBe('Next playlist entry');
  });

  it.each([
    [false, 3, 4, true],
    [true, 3, 4, false],
    [false, 2, 4, false],
    [false, null, 4, false],
  ])('loop %s at entry %s of %s: next disabled %s', (loop, i, n, off) => {
    expect(nextDisabled(loop, i, n)).toBe(off);
  });
});

describe('bottom bar and picture', () => {
  it('summarises a video, not audio', () => {
    expect(videoSummary(true, 1920, 1080, '16:9')).toEqual(['1920×1080', '16:9']);
    expect(videoSummary(true, 1920, 1080, 'auto')).toEqual(['1920×1080', 'AUTO']);
    expect(videoSummary(true, 0, 0, 'auto')).toBeNull();
    expect(videoSummary(false, 1920, 1080, 'auto')).toBeNull();
  });

  it('enlarges a cover at most twofold', () => {
    expect(artworkMax(300)).toBe('min(100%, 600px)');
    expect(artworkMax(0)).toBe('100%');
  });
});
