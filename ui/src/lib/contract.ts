// The records, events and drag notifications that cross the bridge between the page and the
// back end. Names and keys keep the spelling of contract/commands.json and contract/events.json,
// and the records list their keys in the order the back end sends them.

export interface TrackItem {
  id: number;
  name: string;
  selected: boolean;
}

export interface StatusPayload {
  filePath: string;
  isPlaying: boolean;
  isPaused: boolean;
  isStopped: boolean;
  timeMs: number;
  durationMs: number;
  position: number;
  rate: number;
  volume: number;
  isMuted: boolean;
  hasVideo: boolean;
  videoWidth: number;
  videoHeight: number;
  aspectRatio: string;
  audioTracks: TrackItem[];
  subtitleTracks: TrackItem[];
  isLive: boolean;
  isLooping: boolean;
  queueIndex: number | null;
  queueLen: number;
}

export interface FailedPayload {
  filePath: string;
  isLive: boolean;
}

export interface MeterPayload {
  l: number;
  r: number;
  corr: number;
  lufs: number;
  lufsIntegrated: number | null;
  sl: number[];
  sr: number[];
  stalled: boolean;
}

export interface ItemView {
  title: string;
  location: string;
  duration: number | null;
  unavailable: boolean;
}

export interface QueueView {
  name: string;
  source: string;
  items: ItemView[];
}

/** Why an open, a jump or a single load failed (the back end's `queue::OpenError`). */
export type OpenError =
  | { kind: 'unreadable'; message: string }
  | { kind: 'tooLarge'; limitMb: number }
  | { kind: 'tooMany'; limit: number }
  | { kind: 'empty' }
  | { kind: 'nothingPlayable' }
  | { kind: 'badAddress'; message: string }
  | { kind: 'receive'; message: string }
  | { kind: 'engine'; [field: string]: unknown };

export type StreamError =
  | { kind: 'notFound' }
  | { kind: 'unicast' }
  | { kind: 'noPort' }
  | { kind: 'codec'; codec: string }
  | { kind: 'socket'; message: string };

export type SettingError =
  | { kind: 'rule'; entry: string }
  | { kind: 'target'; entry: string }
  | { kind: 'port' }
  | { kind: 'save'; message: string };

/** An error as the back end returns it: plain text, or an object with a `kind`. */
export type CommandError = string | { kind: string; [field: string]: unknown };

export interface FileDialogLabels {
  all: string;
  video: string;
  audio: string;
  playlist: string;
}

export interface AudioTargetConfig {
  host: string;
  deviceId: string;
  channelPair: number;
  sampleRate: number;
}

export interface AudioOutputDevice {
  id: string;
  name: string;
  host: string;
  default: boolean;
  channelCount: number;
  supportedSampleRates: number[];
}

export interface TrackInfoReply {
  title: string | null;
  artist: string | null;
}

export interface ArtworkReply {
  source: 'embedded' | 'apple' | 'musicbrainz' | string;
  mime: string;
  width: number;
  height: number;
  data: string;
}

export interface RemoteSettings {
  allow: string[];
}

export interface OscSettings {
  enabled: boolean;
  port: number;
  targets: string[];
}

export interface WsSettings {
  enabled: boolean;
  port: number;
  token: string;
}

export interface ServiceStatus {
  running: boolean;
  error: string | null;
}

export interface IfaceInfo {
  name: string;
  ip: string;
}

export type Protocol = 'aes67' | 'ravenna' | 'livewire' | 'dante';

export interface StreamInfo {
  id: string;
  protocol: Protocol;
  name: string;
  source: string;
  destination: string;
  port: number;
  nic: string;
  channels: number;
  sampleRate: number;
  codec: string;
  detail: [string, string][];
  redundant: boolean;
  [more: string]: unknown;
}

export interface UpdateCheckResult {
  updateAvailable: boolean;
  currentVersion: string;
  latestVersion: string;
  installerUrl: string | null;
  sha256: string | null;
}

export interface FeedbackPayload {
  category: string;
  name: string;
  email: string;
  message: string;
}

/** The back end's events and their payloads. */
/** The payload of "player://load": a remote-control load for the page to perform. */
export interface LoadRequest {
  path: string;
  autoplay: boolean;
}

export interface EventMap {
  'player:status': StatusPayload;
  'levelmeter:levels': MeterPayload;
  'levelmeter:reset': null;
  'player:queue': QueueView;
  'player:failed': FailedPayload;
  'player://open-file': string;
  'player://load': LoadRequest;
  'app:fullscreen': boolean;
  'ip:streams': StreamInfo[];
  'ip:duplicates': string[];
}

export type EventName = keyof EventMap;

export interface DragPosition {
  x: number;
  y: number;
}

/** The window layer's drag-and-drop notifications, one union keyed by `type`. */
export type DragNotice =
  | { type: 'enter'; paths: string[]; position: DragPosition }
  | { type: 'over'; position: DragPosition }
  | { type: 'drop'; paths: string[]; position: DragPosition }
  | { type: 'leave' };

/** What the page makes of them: enter and over are one kind, the drop position is not used. */
export type FileDragKind = 'enter' | 'drop' | 'leave';
