// The Stream drawer's fixed tables and its pure list work: which streams are listed, the three
// sort orders, the grouping by sender and the check of a typed address. The stream store
// (stores/stream.svelte.ts) keeps the state and calls these.

import type { Protocol, StreamInfo } from './contract';
import type { ReadOnly } from './stores/view';

/** A stream record as the page's components see it. */
export type StreamView = ReadOnly<StreamInfo>;

/** The order in which a tab's protocols are listed and the events are split. */
export const PROTOCOLS = ['aes67', 'ravenna', 'dante', 'livewire'] as const satisfies readonly Protocol[];

export const PROTOCOL_BADGES: Record<Protocol, { badge: string; colour: string }> = {
  aes67: { badge: 'AES67', colour: '#0ea5e9' },
  ravenna: { badge: 'RAVENNA', colour: '#8b5cf6' },
  dante: { badge: 'DANTE', colour: '#22c55e' },
  livewire: { badge: 'LIVEWIRE', colour: '#f59e0b' },
};

export type StreamTabId = 'sap' | 'mdns' | 'livewire';

export interface StreamTab {
  id: StreamTabId;
  label: string;
  tooltip: string;
  protocols: readonly Protocol[];
}

export const STREAM_TABS: readonly StreamTab[] = [
  { id: 'sap', label: 'AES67 (SAP)', tooltip: 'SAP/SDP', protocols: ['aes67'] },
  { id: 'mdns', label: 'mDNS', tooltip: 'Ravenna · Dante', protocols: ['ravenna', 'dante'] },
  { id: 'livewire', label: 'Livewire', tooltip: 'Axia advd/lwrp', protocols: ['livewire'] },
];

export const SORT_MODES = ['name', 'ip', 'stream'] as const;
export type SortMode = (typeof SORT_MODES)[number];

export function isTabId(value: unknown): value is StreamTabId {
  return STREAM_TABS.some((t) => t.id === value);
}

export function isSortMode(value: unknown): value is SortMode {
  return (SORT_MODES as readonly unknown[]).includes(value);
}

const ROUTING_PREFIX = 'livewire-dst:';

/** Whether a stream may be listed at all (Dante devices without channels and Livewire routing destinations are not). */
export function isShownStream(stream: StreamView): boolean {
  switch (stream.protocol) {
    case 'aes67':
    case 'ravenna':
      return true;
    case 'dante':
      return stream.channels >= 1;
    case 'livewire':
      return !stream.id.startsWith(ROUTING_PREFIX);
    default:
      return false;
  }
}

/** Plain UTF-16 code-unit order. */
export function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The locale-aware order of names (the system's default locale). */
export function compareNames(a: string, b: string): number {
  return a.localeCompare(b);
}

/** a·2^24 + b·2^16 + c·2^8 + d for exactly four dotted groups of 1 to 3 digits, each at most 255. */
export function ipv4Number(text: string): number | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  if (parts.some((p) => p > 255)) return null;
  return ((parts[0] * 256 + parts[1]) * 256 + parts[2]) * 256 + parts[3];
}

/** Addresses by number, before any other text; empty texts last. */
export function compareAddress(a: string, b: string): number {
  if (a === b) return 0;
  if (a === '') return 1;
  if (b === '') return -1;
  const x = ipv4Number(a);
  const y = ipv4Number(b);
  if (x !== null && y !== null && x !== y) return x < y ? -1 : 1;
  if (x !== null && y === null) return -1;
  if (x === null && y !== null) return 1;
  return compareText(a, b);
}

/** Mode "name" keeps the list (already sorted by name); the others sort a copy. */
export function sortStreams(list: readonly StreamView[], mode: SortMode): StreamView[] {
  if (mode === 'name') return [...list];
  const byAddress = (a: StreamView, b: StreamView): number => {
    if (mode === 'ip') return compareAddress(a.source, b.source) || compareText(a.nic, b.nic);
    const d = compareAddress(a.destination, b.destination);
    if (d !== 0) return d;
    return a.destination !== '' && a.port !== b.port ? (a.port < b.port ? -1 : 1) : 0;
  };
  return [...list].sort((a, b) => byAddress(a, b) || compareNames(a.name, b.name) || compareText(a.id, b.id));
}

export interface DeviceGroup {
  key: string;
  ip: string;
  name: string;
  items: StreamView[];
}

export const groupKey = (s: StreamView): string => `${s.source}|${s.nic}`;

/** Everything the store holds of the two protocols that name senders. */
export interface HeldStreams {
  livewire: readonly StreamView[];
  dante: readonly StreamView[];
}

/** The sender's name: a Livewire terminal's, else a Dante device's; never one that holds the address. */
export function deviceName(ip: string, nic: string, held: HeldStreams): string {
  if (ip === '') return '';
  const usable = (name: string | undefined): name is string => !!name && !name.includes(ip);
  const lw = held.livewire.find((s) => s.source === ip && s.nic === nic);
  const terminal = lw?.detail.find(([label]) => label === 'Terminal')?.[1];
  if (usable(terminal)) return terminal;
  const dante = held.dante.find((s) => s.source === ip && s.nic === nic)?.name;
  if (usable(dante)) return dante;
  return '';
}

/** Consecutive streams of one sender and interface form a group (the list comes sorted by "ip"). */
export function groupByDevice(list: readonly StreamView[], held: HeldStreams): DeviceGroup[] {
  const groups: DeviceGroup[] = [];
  for (const s of list) {
    const key = groupKey(s);
    const last = groups.at(-1);
    if (last && last.key === key) last.items.push(s);
    else groups.push({ key, ip: s.source, name: deviceName(s.source, s.nic, held), items: [s] });
  }
  // A name that every stream of the group carries would only repeat.
  for (const g of groups) if (g.name !== '' && g.items.every((s) => s.name === g.name)) g.name = '';
  return groups;
}

/** A scheme, "://" and something that is not white space. */
export function looksLikeUrl(text: string): boolean {
  return /^[a-z][a-z0-9+.-]*:\/\/\S/i.test(text.trim());
}

/** "48 kHz", "44.1 kHz"; null when the rate is unknown. */
export function rateText(sampleRate: number): string | null {
  return sampleRate > 0 ? `${sampleRate / 1000} kHz` : null;
}
