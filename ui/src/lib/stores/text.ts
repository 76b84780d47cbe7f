// Text helpers of the stores: user-info masking, names of files and addresses, times, and the
// translated messages for the back end's object errors.

import type { OpenError, StreamError } from '../contract';
import { translate } from '../i18n.svelte';

// A scheme, "://" and the authority (everything up to the first "/", "?" or "#").
const AUTHORITY = /^([a-z][a-z0-9+.-]*):\/\/([^/?#]*)/i;
const SCHEME_PREFIX = /^[a-z][a-z0-9+.-]*:\/\//i;

/** True for an address whose authority names a user (rtsp://user@host/...); udp and rtp never do. */
export function hasUserInfo(text: string): boolean {
  const match = AUTHORITY.exec(text.trim());
  if (!match) return false;
  const scheme = match[1].toLowerCase();
  if (scheme === 'udp' || scheme === 'rtp') return false;
  return match[2].includes('@');
}

/** scheme://user:pass@host/path shows as scheme://***@host/path; anything else unchanged. */
export function maskUserInfo(text: string): string {
  if (!hasUserInfo(text)) return text;
  const trimmed = text.trim();
  const match = AUTHORITY.exec(trimmed)!;
  const start = match[1].length + 3;
  const authority = match[2];
  const at = start + authority.lastIndexOf('@');
  return `${trimmed.slice(0, start)}***${trimmed.slice(at)}`;
}

export function isPlaylistName(text: string): boolean {
  const t = text.trim().toLowerCase();
  return t.endsWith('.m3u') || t.endsWith('.m3u8');
}

export function isAddress(text: string): boolean {
  return SCHEME_PREFIX.test(text);
}

/** The last segment of a path (backslashes count as slashes), or the whole text when it is empty. */
export function lastSegment(path: string): string {
  const parts = path.replace(/\\/g, '/').split('/');
  const last = parts[parts.length - 1];
  return last === '' ? path : last;
}

/** The name a failure toast shows: the masked address, or the file's short name. */
export function shortName(path: string): string {
  return isAddress(path) ? maskUserInfo(path) : lastSegment(path);
}

const two = (n: number) => String(n).padStart(2, '0');

/** HH:MM:SS; hours grow past two digits without wrapping. */
export function formatTime(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '00:00:00';
  const s = Math.floor(ms / 1000);
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

/**
 * The error as one of the back end's error objects (an object with a text `kind`), else null.
 * The messages below switch over every kind of the contract's families, so the type check
 * fails when a family gains, loses or renames a kind or a field.
 */
export function asErrorObject<E extends { kind: string }>(error: unknown): E | null {
  if (typeof error === 'object' && error !== null && typeof (error as { kind?: unknown }).kind === 'string') {
    return error as E;
  }
  return null;
}

/** For the default branch of a switch that covers every kind: answers `fallback`. */
export function unknownKind<T>(_error: never, fallback: T): T {
  return fallback;
}

/** The error as text, for logs and for errors that have no message of their own. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** The error's own message when it carries one, else the error as text. */
export function errorMessage(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : errorText(error);
}

/** The message for a failed `load_media` or `queue_jump`, or null when only the log tells. */
export function loadErrorText(error: unknown): string | null {
  const e = asErrorObject<OpenError>(error);
  if (!e) return null;
  switch (e.kind) {
    case 'unreadable':
      return translate('playlist.errUnreadable', { message: errorText(e.message ?? '') });
    case 'tooLarge':
      return translate('playlist.errTooLarge', { limit: String(e.limitMb ?? '') });
    case 'tooMany':
      return translate('playlist.errTooMany', { limit: String(e.limit ?? '') });
    case 'empty':
      return translate('playlist.errEmpty');
    case 'nothingPlayable':
      return translate('playlist.errNothingPlayable');
    case 'badAddress':
      return translate('stream.errUdpAddress', { message: errorText(e.message ?? '') });
    case 'receive':
      return translate('stream.errSocket', { message: errorText(e.message ?? '') });
    case 'engine':
      return null;
    default:
      return unknownKind(e, null);
  }
}

/** The message for a failed `play_stream`. */
export function streamErrorText(error: unknown): string {
  const e = asErrorObject<StreamError>(error);
  if (!e) return errorText(error);
  switch (e.kind) {
    case 'notFound':
      return translate('stream.errNotFound');
    case 'unicast':
      return translate('stream.errUnicast');
    case 'noPort':
      return translate('stream.errNoPort');
    case 'codec':
      return translate('stream.errCodec', { codec: errorText(e.codec ?? '') });
    case 'socket':
      return translate('stream.errSocket', { message: errorText(e.message ?? '') });
    default:
      return unknownKind(e, errorText(error));
  }
}
