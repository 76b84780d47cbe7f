// The Configuration drawer's logic without the page: device choice, channel pairs, sample-rate
// labels, port and line parsing, the remote services' badges and the messages for refused
// remote settings.

import type {
  AudioOutputDevice,
  OscSettings,
  RemoteSettings,
  ServiceStatus,
  SettingError,
  WsSettings,
} from './contract';
import { translate, type LocaleId } from './i18n.svelte';
import { asErrorObject, errorText, unknownKind } from './stores/text';

/** The web view runs on macOS (its user agent says so); fixed for the page. */
export function isMacUserAgent(userAgent: string): boolean {
  return userAgent.includes('Mac OS X');
}

/** The web view runs on Windows, the only system with ASIO drivers; fixed for the page. */
export function isWindowsUserAgent(userAgent: string): boolean {
  return userAgent.includes('Windows');
}

export interface HostOption {
  value: 'wasapi' | 'asio';
  labelKey: string;
}

/**
 * The audio hosts the choice offers: the system host always, "asio" only where ASIO exists.
 * A stored "asio" is still read; where it lists no devices it falls back to the system host.
 */
export function hostOptions(macOS: boolean, asio: boolean): HostOption[] {
  const system: HostOption = { value: 'wasapi', labelKey: macOS ? 'config.hostCoreAudio' : 'config.hostWasapi' };
  return asio && !macOS ? [system, { value: 'asio', labelKey: 'config.hostAsio' }] : [system];
}

/** The device a host falls back to: the first one marked default, else the first one. */
export function fallbackDevice(devices: readonly AudioOutputDevice[]): AudioOutputDevice | undefined {
  return devices.find((d) => d.default) ?? devices[0];
}

/** The device the choice shows: the stored one when listed, else the fallback. */
export function selectedDevice(devices: readonly AudioOutputDevice[], deviceId: string): AudioOutputDevice | undefined {
  return devices.find((d) => d.id === deviceId) ?? fallbackDevice(devices);
}

export interface ChannelPair {
  value: number;
  /** The device outputs of the pair, counted from 1. */
  a: number;
  b: number;
}

/** Stereo pairs of the device's outputs; a device without a count (or mono) still has one. */
export function channelPairs(device: AudioOutputDevice | undefined): ChannelPair[] {
  const channels = device && device.channelCount > 0 ? device.channelCount : 2;
  const n = Math.max(1, Math.floor(channels / 2));
  return Array.from({ length: n }, (_, i) => ({ value: i, a: 2 * i + 1, b: 2 * i + 2 }));
}

export const FALLBACK_SAMPLE_RATES: readonly number[] = [44100, 48000, 96000, 192000];
export const BROADCAST_RATE = 48000;

export function sampleRates(device: AudioOutputDevice | undefined): readonly number[] {
  return device && device.supportedSampleRates.length > 0 ? device.supportedSampleRates : FALLBACK_SAMPLE_RATES;
}

/** The regional form whose digit grouping the rates are written with. */
export function numberLocale(locale: LocaleId): string {
  return locale === 'de' ? 'de-CH' : locale;
}

/** "48,000 Hz (broadcast standard)": the rate grouped as the language writes numbers. */
export function sampleRateLabel(rate: number, locale: LocaleId): string {
  const text = `${rate.toLocaleString(numberLocale(locale))} Hz`;
  return rate === BROADCAST_RATE ? text + translate('config.broadcastStandard') : text;
}

/** A choice's value as a decimal integer, or the fallback when it is none. */
export function readChoice(value: string, fallback: number): number {
  const n = Number.parseInt(value, 10);
  return Number.isNaN(n) ? fallback : n;
}

/** A port field's value, or null unless it is an integer from 1 to 65535. */
export function parsePort(value: string): number | null {
  if (value.trim() === '') return null;
  const n = Number(value);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

/** One entry per line (LF or CRLF), trimmed, without the empty lines. */
export function splitLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export const joinLines = (lines: readonly string[]): string => lines.join('\n');

export type BadgeKind = 'ok' | 'err' | 'neutral';

/** The badge beside a remote service's enable box. */
export function remoteBadge(enabled: boolean, status: ServiceStatus): { kind: BadgeKind; textKey: string } {
  if (!enabled) return { kind: 'neutral', textKey: 'config.remoteOff' };
  return status.running
    ? { kind: 'ok', textKey: 'config.remoteRunning' }
    : { kind: 'err', textKey: 'config.remoteFailed' };
}

/** The message for a refused remote setting, by the error's kind. */
export function settingErrorText(error: unknown): string {
  const e = asErrorObject<SettingError>(error);
  if (!e) return translate('config.settingSaveFailed', { message: errorText(error) });
  switch (e.kind) {
    case 'rule':
      return translate('config.remoteAllowInvalid', { entry: errorText(e.entry ?? '') });
    case 'target':
      return translate('config.oscTargetInvalid', { entry: errorText(e.entry ?? '') });
    case 'port':
      return translate('config.remotePortInvalid');
    case 'save':
      return translate('config.settingSaveFailed', { message: errorText(e.message ?? '') });
    default:
      return unknownKind(e, translate('config.settingSaveFailed', { message: errorText(error) }));
  }
}

export interface RemoteRecord {
  osc: OscSettings;
  ws: WsSettings;
}

export interface RemoteReading {
  allow: string[];
  record: RemoteRecord;
  oscStatus: ServiceStatus;
  wsStatus: ServiceStatus;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === 'string');
const isPortNumber = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 65535;

// The message names the record, never its contents: the Control API settings hold the token.
function checked<T>(value: unknown, ok: (v: Record<string, unknown>) => boolean, what: string): T {
  if (!isObject(value) || !ok(value)) throw new Error(`the back end answered malformed ${what}`);
  return value as T;
}

const isStatus = (v: Record<string, unknown>) =>
  typeof v.running === 'boolean' && (v.error === null || typeof v.error === 'string');
const statusOf = (s: ServiceStatus): ServiceStatus => ({ running: s.running, error: s.error });

/** A set command's status answer; a malformed one reads as not running. */
export function readStatus(value: unknown): ServiceStatus {
  return isObject(value) && isStatus(value) ? statusOf(value as unknown as ServiceStatus) : { running: false, error: null };
}

/** Reads the five answers of the remote get commands; a malformed one fails the reading. */
export function readRemoteAnswers(remote: unknown, osc: unknown, ws: unknown, oscStatus: unknown, wsStatus: unknown): RemoteReading {
  const allow = checked<RemoteSettings>(remote, (v) => isTextList(v.allow), 'allow list').allow;
  const oscSettings = checked<OscSettings>(
    osc,
    (v) => typeof v.enabled === 'boolean' && isPortNumber(v.port) && isTextList(v.targets),
    'OSC settings',
  );
  const wsSettings = checked<WsSettings>(
    ws,
    (v) => typeof v.enabled === 'boolean' && isPortNumber(v.port) && typeof v.token === 'string',
    'Control API settings',
  );
  return {
    allow: [...allow],
    record: {
      osc: { enabled: oscSettings.enabled, port: oscSettings.port, targets: [...oscSettings.targets] },
      ws: { enabled: wsSettings.enabled, port: wsSettings.port, token: wsSettings.token },
    },
    oscStatus: statusOf(checked<ServiceStatus>(oscStatus, isStatus, 'OSC status')),
    wsStatus: statusOf(checked<ServiceStatus>(wsStatus, isStatus, 'Control API status')),
  };
}
