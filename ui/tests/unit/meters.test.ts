import { describe, expect, it } from 'vitest';
import {
  PPM_FLOOR_DB,
  ZONE_HOT,
  ZONE_OK,
  ZONE_WARN,
  correlationColour,
  correlationNeedle,
  formatLoudness,
  frameDt,
  freshChannel,
  goniometerPoint,
  goniometerSize,
  lufsFill,
  lufsLitCount,
  lufsZone,
  peakDb,
  ppmBarKeys,
  ppmCanvasHeight,
  ppmSegmentIndex,
  ppmSegmentLit,
  ppmY,
  ppmZone,
  segmentGap,
  snap,
  stepChannel,
  type ChannelBallistics,
} from '../../src/lib/meters';

const NB = '\u00a0';

/** Runs the ballistics over frames 1/60 s apart, the peak given per frame time. */
function run(peakAt: (ms: number) => number, untilMs: number, frameMs = 1000 / 60) {
  let ch = freshChannel();
  let prev: number | null = null;
  const trace: { t: number; ch: ChannelBallistics }[] = [];
  for (let t = 0; t <= untilMs; t += frameMs) {
    ch = stepChannel(ch, peakAt(t), frameDt(t, prev), t);
    prev = t;
    trace.push({ t, ch });
  }
  return trace;
}

describe('levels', () => {
  it.each([
    [1, 0],
    [0.5, 20 * Math.log10(0.5)],
    [0, PPM_FLOOR_DB],
    [-0.3, PPM_FLOOR_DB],
    [Number.NaN, PPM_FLOOR_DB],
  ])('peak %s is %s dB', (peak, db) => {
    expect(peakDb(peak, PPM_FLOOR_DB)).toBeCloseTo(db, 9);
  });
});

describe('peak meter ballistics', () => {
  it('silence leaves an empty bar and no hold mark', () => {
    const last = run(() => 0, 500).at(-1)!.ch;
    expect(last.level).toBe(-125);
    expect(last.hold).toBe(-125);
    expect(ppmSegmentIndex(last.level)).toBe(0);
    expect(ppmSegmentLit(1, last.level, last.hold)).toBe(false);
  });

  it('a transient to 0 dBFS rises at once, the hold stays 1.5 s then falls no lower than the bar', () => {
    const trace = run((t) => (t < 1 ? 1 : 0), 4000);
    expect(trace[0].ch.level).toBe(0);
    const at = (ms: number) => trace.find((f) => f.t >= ms)!.ch;
    expect(at(1000).level).toBeCloseTo(-11.7, 0);
    expect(at(1400).hold).toBe(0);
    expect(at(1600).hold).toBeLessThan(0);
    for (const { ch } of trace) expect(ch.hold).toBeGreaterThanOrEqual(ch.level);
    // After the hold time the mark falls at 12 dB/s while the bar falls at 11.7 dB/s.
    const a = at(2000);
    const b = at(3000);
    expect(a.hold - b.hold).toBeCloseTo(12, 0);
    expect(a.level - b.level).toBeCloseTo(11.7, 0);
  });

  it('caps the time step, so a long frame gap drops the bar at most 1.17 dB', () => {
    expect(frameDt(5000, 0)).toBe(0.1);
    expect(frameDt(100, null)).toBe(0);
    const ch = stepChannel({ level: -10, hold: -10, holdAt: 0 }, 0, frameDt(10_000, 0), 10_000);
    expect(ch.level).toBeCloseTo(-11.17, 9);
  });
});

describe('peak meter scale', () => {
  it.each([
    [10, 0],
    [30, 0],
    [-60, 240],
    [-100, 240],
    [-25, 120],
  ])('%s dB sits at y %s on a 240 px bar', (db, y) => {
    expect(ppmY(db, 240)).toBeCloseTo(y, 9);
  });

  it.each([
    [-2, ZONE_HOT],
    [-3, ZONE_WARN],
    [-17, ZONE_WARN],
    [-18, ZONE_OK],
  ])('level %s dB is drawn in %s', (db, colour) => {
    expect(ppmZone(db)).toBe(colour);
  });

  it('lights exactly one extra ladder segment for a hold above the level', () => {
    const lit = (d: number, p: number) => Array.from({ length: 36 }, (_, k) => ppmSegmentLit(k + 1, d, p));
    const withHold = lit(-30, -6).filter(Boolean).length;
    expect(withHold).toBe(lit(-30, -125).filter(Boolean).length + 1);
    expect(lit(10, 10).every(Boolean)).toBe(true);
  });

  it('snaps to device pixels with a gap of at least one device pixel', () => {
    expect(snap(10.3, 2)).toBe(10.5);
    expect(segmentGap(1)).toBe(1);
    expect(segmentGap(2)).toBe(1);
    expect(segmentGap(1.5)).toBeCloseTo(2 / 1.5, 9);
    expect(segmentGap(0.5)).toBe(2);
  });

  // A bar is repainted only when its keys change: every change that moves a pixel or a colour
  // must change them, and a change finer than a pixel's shade must not.
  const barKeys = (style: string, d: number, p: number, r = 1) => {
    const out = new Float64Array(4);
    ppmBarKeys(style, d, p, 560, r, out);
    return [...out];
  };
  it.each([
    ['continuous', -20, -20, -20.00001, -20, false, 'a level that moves a hair'],
    ['continuous', -20, -20, -20.04, -20, false, 'a level that moves a third of a pixel'],
    ['continuous', -20, -20, -20.1, -20, true, 'a level that moves the bar’s top'],
    ['continuous', -18.000001, -10, -17.999999, -10, true, 'a level that crosses into the yellow zone'],
    ['continuous', -3.000001, -3.000001, -2.999999, -3.000001, true, 'a level that crosses into the red zone'],
    ['continuous', -30, -59.9, -30, -60, true, 'a hold that drops to the bottom, where its mark goes'],
    ['continuous', -80, -125, -100, -125, false, 'levels below the scale’s bottom'],
    ['continuous', 12, 12, 20, 20, false, 'levels above its top'],
    ['fullbar', -20, -10, -20, -10.5, true, 'a falling hold mark'],
    ['ladder', -30, -6, -30.2, -6.2, false, 'levels inside the same lit segments'],
    ['ladder', -30, -6, -30, -9, true, 'a hold that lights another segment'],
  ])('%s: %s dB / hold %s → %s / %s repaints: %s (%s)', (style, d0, p0, d1, p1, repaints) => {
    const same = barKeys(style, d0, p0).every((k, i) => k === barKeys(style, d1, p1)[i]);
    expect(same).toBe(!repaints);
  });

  it('counts a bar’s keys in device pixels, so a denser screen repaints for a smaller move', () => {
    // 0.05 dB is 0.4 CSS px on a 560 px bar: 0.4 device px at ratio 1 (the same pixel), 0.8
    // at 2 (the next one).
    expect(barKeys('continuous', -20.05, -20, 1)).toEqual(barKeys('continuous', -20, -20, 1));
    expect(barKeys('continuous', -20.05, -20, 2)).not.toEqual(barKeys('continuous', -20, -20, 2));
  });

  it('takes the laid-out canvas height, or before layout the given height and the strip', () => {
    expect(ppmCanvasHeight(0, 240, true)).toBe(272);
    expect(ppmCanvasHeight(0, 240, false)).toBe(240);
    expect(ppmCanvasHeight(300.4, 240, true)).toBe(300);
    expect(ppmCanvasHeight(50, 240, true)).toBe(120);
  });
});

describe('correlation strip', () => {
  it.each([
    [1, 93, ZONE_OK],
    [0, 47, ZONE_WARN],
    [-1, 1, ZONE_HOT],
    [0.4, 47 + 0.4 * 46, ZONE_WARN],
    [-0.2, 47 - 0.2 * 46, ZONE_HOT],
    [Number.NaN, 47, ZONE_HOT],
  ])('correlation %s puts the needle at %s in %s', (c, x, colour) => {
    expect(correlationNeedle(c, 94)).toBeCloseTo(x, 9);
    expect(correlationColour(c)).toBe(colour);
  });
});

describe('loudness meter', () => {
  it.each([
    [Number.NaN, 0, 0],
    [-120, 0, 0],
    [-50, 0, 0],
    [-25, 50, 25],
    [-23, 54, 27],
    [0, 100, 50],
    [3, 100, 50],
  ])('a peak of %s dB fills %s %% and lights %s segments', (p, fill, lit) => {
    expect(lufsFill(p)).toBeCloseTo(fill, 9);
    expect(lufsLitCount(p)).toBe(lit);
  });

  it.each([
    [-8, 'hot'],
    [-9, 'warn'],
    [-22.9, 'warn'],
    [-23, 'ok'],
  ])('%s dB is in the %s zone', (a, zone) => {
    expect(lufsZone(a)).toBe(zone);
  });

  it.each([
    [-23, '-23.0'],
    [-9.4, `${NB}-9.4`],
    [-49.9, '-49.9'],
    [-50, `${NB}\u2212∞${NB}${NB}`],
    [-70, `${NB}\u2212∞${NB}${NB}`],
    [2.5, `${NB}+2.5`],
    [0, `${NB}${NB}0.0`],
    [Number.NaN, `${NB}${NB}—${NB}${NB}`],
    [null, `${NB}${NB}—${NB}${NB}`],
  ])('readout of %s is %j', (v, text) => {
    expect(formatLoudness(v)).toBe(text);
  });
});

describe('goniometer', () => {
  it.each([
    [160, 300, 60],
    [180, 800, 156],
    [160, 400, 99],
    [400, 2000, 160],
  ])('a panel of %s by %s px gives %s px', (w, h, size) => {
    expect(goniometerSize(w, h)).toBeCloseTo(size, 9);
  });

  it('draws mono vertically, antiphase horizontally and left-only up-left', () => {
    expect(goniometerPoint(0.5, 0.5, 100, 20)).toEqual([50, 30]);
    expect(goniometerPoint(0.5, -0.5, 100, 20)).toEqual([30, 50]);
    expect(goniometerPoint(1, 0, 100, 20)).toEqual([30, 30]);
  });
});
