// The bars' arithmetic: seek progress and pointer fractions, hover times, the transport
// controls' labels and states. Pure functions; the components only render them.

import type { TrackItem } from './contract';
import { clamp } from './meters';
import { formatTime } from './stores/text';

export const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2] as const;
export const ASPECTS = [
  { id: 'auto', label: 'Auto' },
  { id: '16:9', label: '16:9' },
  { id: '4:3', label: '4:3' },
  { id: '21:9', label: '21:9' },
  { id: '1:1', label: '1:1' },
] as const;

/** Progress in percent: from the times when the duration is known, else from the position. */
export function seekProgress(timeMs: number, durationMs: number, position: number): number {
  if (durationMs > 0) return clamp((timeMs / durationMs) * 100, 0, 100) || 0;
  if (position > 0) return position * 100;
  return 0;
}

/** The fraction of the bar at pointer x: clamped to the bar, 0 when the bar has no width. */
export function pointerFraction(x: number, left: number, width: number): number {
  if (!(width > 0)) return 0;
  return clamp(x - left, 0, width) / width;
}

/** Whether a pointer follows the hover during a drag: within the bar's edges, ±15 px of it. */
export function inHoverBand(x: number, y: number, r: { left: number; right: number; top: number; bottom: number }): boolean {
  return x >= r.left && x <= r.right && y >= r.top - 15 && y <= r.bottom + 15;
}

/** The time under the pointer as HH:MM:SS; 00:00:00 without a duration. */
export function hoverTime(fraction: number, durationMs: number): string {
  return formatTime(durationMs > 0 ? fraction * durationMs : 0);
}

/** The speed badge: the rate as written, followed by "x". */
export const rateLabel = (rate: number): string => `${rate}x`;

export type SpeakerIcon = 'muted' | 'low' | 'high';

export function speakerIcon(volume: number, muted: boolean): SpeakerIcon {
  if (muted || volume <= 0) return 'muted';
  return volume < 50 ? 'low' : 'high';
}

/** The id of the entry LibVLC adds to a track list for switching the track off. */
export const TRACK_OFF_ID = -1;

/** The tracks of a list that the file really has, without LibVLC's switch-off entry. */
export function realTrackCount(tracks: readonly TrackItem[]): number {
  return tracks.filter((t) => t.id !== TRACK_OFF_ID).length;
}

/** A queue button's tooltip: the base text and, with a current entry, " (i / n)". */
export function entryTooltip(base: string, index: number | null, count: number): string {
  return index === null ? base : `${base} (${index + 1} / ${count})`;
}

/** Next is disabled at the last entry with Loop off. */
export function nextDisabled(looping: boolean, index: number | null, count: number): boolean {
  return !looping && index !== null && index >= count - 1;
}

/** The picture size and aspect of a video for the bottom bar, or null for audio. */
export function videoSummary(hasVideo: boolean, width: number, height: number, aspect: string): [string, string] | null {
  if (!hasVideo || !(width > 0)) return null;
  return [`${width}×${height}`, aspect.toUpperCase()];
}

/** The artwork's largest size: at most twice the picture's, the whole box when the size is unknown. */
export function artworkMax(size: number): string {
  return size > 0 ? `min(100%, ${2 * size}px)` : '100%';
}
