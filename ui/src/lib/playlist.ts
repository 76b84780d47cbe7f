// The Media drawer's row texts: the name of a recent entry, the playlist test of its icon, and
// the duration of a playlist entry. Pure functions; the drawer only renders them.

import { isPlaylistName, lastSegment } from './stores/text';

export { isPlaylistName };

/**
 * The name a row shows for a path or an address: a udp:// or rtp:// address whole (its "@"
 * and port are the point), otherwise the last segment, or the whole text when that is empty.
 */
export function entryName(text: string): string {
  if (/^(udp|rtp):\/\//i.test(text)) return text;
  return lastSegment(text);
}

const two = (n: number) => String(n).padStart(2, '0');

/** m:ss, or h:mm:ss from an hour on; null when there is no duration to show. */
export function durationText(seconds: number | null | undefined): string | null {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return null;
  const t = Math.round(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = two(t % 60);
  return h > 0 ? `${h}:${two(m)}:${s}` : `${m}:${s}`;
}
