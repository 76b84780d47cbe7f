// The meters' arithmetic: level conversion, ballistics, scales, zones, segment geometry and
// the loudness readouts' text. Pure functions, so that the canvas components only draw.

import type { Mode } from './theme.svelte';

export const ZONE_OK = '#22c55e';
export const ZONE_WARN = '#eab308';
export const ZONE_HOT = '#ef4444';
export const UNLIT = 'rgba(128,128,128,0.12)';
export const BAR_BG = '#181818';

export const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

// ---- Peak programme meter ---------------------------------------------------------------

export const PPM_FLOOR_DB = -125;
export const PPM_TOP_DB = 10;
export const PPM_BOTTOM_DB = -60;
export const PPM_RANGE_DB = PPM_TOP_DB - PPM_BOTTOM_DB;
export const PPM_FALL_DB_PER_S = 11.7;
export const HOLD_FALL_DB_PER_S = 12;
export const HOLD_MS = 1500;
export const MAX_DT_S = 0.1;
/** The display frame that the meters' own animation is given for (60 per second). */
export const FRAME_MS = 1000 / 60;
export const SCALE_GAP = 38;
export const CORR_STRIP = 32;
export const PPM_SEGMENTS = 36;
export const PPM_SEGMENT_DB = PPM_RANGE_DB / PPM_SEGMENTS;

/** A linear peak in dB, or `floor` when the peak is zero, negative or not a number. */
export function peakDb(peak: number, floor: number): number {
  if (typeof peak !== 'number' || !(peak > 0)) return floor;
  return 20 * Math.log10(peak);
}

export interface ChannelBallistics {
  level: number;
  hold: number;
  holdAt: number;
}

export const freshChannel = (): ChannelBallistics => ({ level: PPM_FLOOR_DB, hold: PPM_FLOOR_DB, holdAt: 0 });

/** The frame's time step in seconds: capped at 0.1 s, 0 on the first frame. */
export function frameDt(now: number, previous: number | null): number {
  if (previous === null) return 0;
  return clamp((now - previous) / 1000, 0, MAX_DT_S);
}

/** One frame of ballistics: instant rise, timed fall, peak hold that falls after 1.5 s. */
export function stepChannel(ch: ChannelBallistics, peak: number, dt: number, now: number): ChannelBallistics {
  const next = { ...ch };
  advanceChannel(next, peak, dt, now);
  return next;
}

/** `stepChannel` on the channel itself, for the meters' frames, which allocate nothing. */
export function advanceChannel(ch: ChannelBallistics, peak: number, dt: number, now: number): void {
  const l = peakDb(peak, PPM_FLOOR_DB);
  ch.level = l > ch.level ? l : Math.max(l, ch.level - PPM_FALL_DB_PER_S * dt);
  if (l >= ch.hold) {
    ch.hold = l;
    ch.holdAt = now;
  } else if (now - ch.holdAt > HOLD_MS) {
    ch.hold = Math.max(ch.level, ch.hold - HOLD_FALL_DB_PER_S * dt);
  }
}

/**
 * Whether the bar or its hold mark would still move on screen if frames went on with the
 * same peak: the bar falling above the scale's bottom, or a hold mark above the bar that is
 * yet to fall. A channel at rest needs no further frames; on its next frame it steps from
 * where it rests.
 */
export function channelMoving(ch: ChannelBallistics, peak: number): boolean {
  const l = peakDb(peak, PPM_FLOOR_DB);
  const barFalls = ch.level > l && ch.level > PPM_BOTTOM_DB;
  const holdFalls = ch.hold > l && ch.hold > ch.level && ch.hold > PPM_BOTTOM_DB;
  return barFalls || holdFalls;
}

/**
 * Both channels of a peak meter stepped on the frames it is drawn: on every display frame or
 * only when the peaks change and while a bar still moves. The frames it skips at rest would
 * each have drawn the same picture from the same peaks (only renewing a hold that the peak
 * still reaches), so the next draw first catches up with them: the new peaks meet the meter
 * one display frame after the last skipped one, as on a meter drawn on every frame.
 */
export class PeakBallistics {
  left: ChannelBallistics = freshChannel();
  right: ChannelBallistics = freshChannel();
  #previous: number | null = null;
  #drawnL = 0;
  #drawnR = 0;
  #resting = false;

  /** One drawn frame at `now` (ms); answers whether a bar or hold mark still moves. */
  step(l: number, r: number, now: number): boolean {
    if (this.#resting && this.#previous !== null) {
      this.#previous = now - FRAME_MS;
      advanceChannel(this.left, this.#drawnL, 0, this.#previous);
      advanceChannel(this.right, this.#drawnR, 0, this.#previous);
    }
    const dt = frameDt(now, this.#previous);
    this.#previous = now;
    advanceChannel(this.left, l, dt, now);
    advanceChannel(this.right, r, dt, now);
    this.#drawnL = l;
    this.#drawnR = r;
    const moving = channelMoving(this.left, l) || channelMoving(this.right, r);
    this.#resting = !moving;
    return moving;
  }
}

/** The height of a level on a bar of height `b`: +10 dB at the top, −60 dB at the bottom. */
export function ppmY(v: number, b: number): number {
  return b - ((clamp(v, PPM_BOTTOM_DB, PPM_TOP_DB) - PPM_BOTTOM_DB) / PPM_RANGE_DB) * b;
}

/** `ppmY` on the device pixel grid of ratio r: where a bar's edges are drawn. */
export const ppmBarY = (v: number, b: number, r: number): number => snap(ppmY(v, b), r);

/**
 * What a bar's picture depends on, as one number per part: with the same numbers the bar
 * paints the same pixels, so a frame whose numbers did not change paints nothing. The bar's
 * edges are drawn on whole device pixels (`ppmBarY`), so positions count in device pixels,
 * with the zone of the level or hold; the ladder counts lit segments. The hold is −1 while
 * it shows no mark. A steady tone's peaks differ from window to window by a few hundredths
 * of a dB, less than a pixel: its bars are painted once.
 */
export function ppmBarKeys(style: string, d: number, p: number, b: number, r: number, out: Float64Array): void {
  if (style === 'ladder') {
    out[0] = ppmSegmentIndex(d);
    out[1] = 0;
    out[2] = p > PPM_BOTTOM_DB ? ppmSegmentIndex(p) : -1;
    out[3] = 0;
    return;
  }
  out[0] = Math.round(ppmY(d, b) * r);
  out[1] = zoneIndex(d);
  out[2] = p > PPM_BOTTOM_DB ? Math.round(ppmY(p, b) * r) : -1;
  out[3] = p > PPM_BOTTOM_DB ? zoneIndex(p) : 0;
}

const zoneIndex = (v: number): number => (v > -3 ? 2 : v > -18 ? 1 : 0);

export function ppmZone(v: number): string {
  if (v > -3) return ZONE_HOT;
  if (v > -18) return ZONE_WARN;
  return ZONE_OK;
}

export function ppmSegmentIndex(v: number): number {
  return Math.round((clamp(v, PPM_BOTTOM_DB, PPM_TOP_DB) - PPM_BOTTOM_DB) / PPM_SEGMENT_DB);
}

/** Whether ladder segment i (1..36) is lit for displayed level d and hold p. */
export function ppmSegmentLit(i: number, d: number, p: number): boolean {
  return i <= ppmSegmentIndex(d) || (p > PPM_BOTTOM_DB && i === ppmSegmentIndex(p));
}

/** Rounding to whole device pixels and the gap of at least one device pixel. */
export const snap = (v: number, r: number): number => Math.round(v * r) / r;
export const segmentGap = (r: number): number => Math.max(1, Math.round(r)) / r;

export const PPM_MAJOR = [10, 0, -10, -20, -30, -40, -60] as const;
export const ppmLabel = (db: number): string => (db > 0 ? `+${db}` : `${db}`);
export const PPM_MINOR: readonly number[] = Array.from({ length: 36 }, (_, k) => 10 - 2 * k).filter(
  (db) => !(PPM_MAJOR as readonly number[]).includes(db),
);

export interface Palette {
  tick: string;
  line: string;
  label: string;
  track: string;
  centre: string;
}

export const PALETTES: Record<Mode, Palette> = {
  dark: {
    tick: 'rgba(255,255,255,0.18)',
    line: 'rgba(255,255,255,0.20)',
    label: 'rgba(255,255,255,0.82)',
    track: 'rgba(255,255,255,0.08)',
    centre: 'rgba(255,255,255,0.45)',
  },
  light: {
    tick: 'rgba(0,0,0,0.16)',
    line: 'rgba(0,0,0,0.18)',
    label: 'rgba(0,0,0,0.7)',
    track: 'rgba(0,0,0,0.08)',
    centre: 'rgba(0,0,0,0.4)',
  },
};

export function correlationColour(c: number): string {
  if (c > 0.4) return ZONE_OK;
  if (c > -0.2) return ZONE_WARN;
  return ZONE_HOT;
}

/** The needle's x position on a strip of width w for correlation c. */
export const correlationNeedle = (c: number, w: number): number => w / 2 + clamp(Number.isFinite(c) ? c : 0, -1, 1) * (w / 2 - 1);

/** Canvas height: the laid-out height, or before layout the given height plus the strip. */
export function ppmCanvasHeight(laidOut: number, fallback: number, showCorr: boolean): number {
  const h = laidOut > 0 ? Math.round(laidOut) : fallback + (showCorr ? CORR_STRIP : 0);
  return Math.max(120, h);
}

// ---- Loudness meter ---------------------------------------------------------------------

export const LUFS_FLOOR_DB = -120;
export const LUFS_SEGMENTS = 50;

/** Fill percentage of a bar on the −50..0 scale. */
export function lufsFill(p: number): number {
  if (!Number.isFinite(p) || p <= -50) return 0;
  if (p >= 0) return 100;
  return ((p + 50) / 50) * 100;
}

export type Zone = 'ok' | 'warn' | 'hot';

export function lufsZone(a: number): Zone {
  if (a > -9) return 'hot';
  if (a > -23) return 'warn';
  return 'ok';
}

export const zoneVar = (z: Zone): string => `var(--zone-${z})`;

/** Number of lit ladder segments of the loudness bar for a peak of p dB. */
export const lufsLitCount = (p: number): number => Math.round(clamp(Number.isFinite(p) ? p : -50, -50, 0) + 50);

/** Height on the loudness ladder of inner height e for a value a in dB. */
export const lufsY = (a: number, e: number): number => e * (1 - (a + 50) / 50);

const NBSP = '\u00a0';

/** A loudness readout: dash when unknown, −∞ at −50 or below, else one decimal padded to five. */
export function formatLoudness(v: number | null): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return `${NBSP}${NBSP}—${NBSP}${NBSP}`;
  if (v <= -50) return `${NBSP}\u2212∞${NBSP}${NBSP}`;
  const text = (v > 0 ? '+' : '') + v.toFixed(1);
  return text.padStart(5, NBSP);
}

// ---- Goniometer and column ----------------------------------------------------------------

/** The goniometer's size for a panel of inner width w and height h. */
export function goniometerSize(w: number, h: number): number {
  return Math.max(60, Math.min(160, Math.min(w - 24, (h - 180) * 0.45)));
}

/** A point's position on the trace of pixel size m: mono vertical, antiphase horizontal. */
export function goniometerPoint(l: number, r: number, m: number, half: number): [number, number] {
  return [goniometerX(l, r, m, half), goniometerY(l, r, m, half)];
}
export const goniometerX = (l: number, r: number, m: number, half: number): number => m / 2 + (r - l) * half;
export const goniometerY = (l: number, r: number, m: number, half: number): number => m / 2 - (l + r) * half;

export const traceFade = (persistence: number): number => Math.max(0.03, 1 - persistence);

/**
 * The trace's dimming fill for a draw `dtMs` after the previous one: as much as the per-frame
 * fills of the display frames in between (one frame on the first draw, at most 0.1 s), so a
 * trace fades as fast whether it is drawn on every frame or on every level event.
 */
export function traceFadeOver(persistence: number, dtMs: number | null): number {
  const frames = dtMs === null ? 1 : clamp(dtMs, 0, MAX_DT_S * 1000) / FRAME_MS;
  return 1 - (1 - traceFade(persistence)) ** frames;
}

/** Below this share of its brightness a faded point no longer shows on an 8-bit canvas. */
export const TRACE_REST = 1 / 512;

/**
 * After this many events in a row with the same points the trace no longer changes: each
 * event fades it by at least one display frame's fill, so every older point has faded below
 * 1/2048 of its brightness (under one step of an 8-bit canvas), and the points are drawn where
 * they already are. 60 with the default persistence.
 */
export function settledRepeats(persistence: number): number {
  return Math.ceil(Math.log(1 / 2048) / Math.log(1 - traceFade(persistence)));
}

/** Whether two point lists hold the same values. */
export function samePoints(a: readonly number[], b: readonly number[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
