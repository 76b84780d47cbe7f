// One thin wrapper per back-end command. Each sends exactly the argument keys of the command
// list (contract/commands.json, checked by a unit test) in that order, and answers the back
// end's value or fails with its error untouched.

import { invoke } from './bridge';
import type {
  ArtworkReply,
  AudioOutputDevice,
  AudioTargetConfig,
  FeedbackPayload,
  FileDialogLabels,
  IfaceInfo,
  OscSettings,
  Protocol,
  QueueView,
  RemoteSettings,
  ServiceStatus,
  StatusPayload,
  StreamInfo,
  TrackInfoReply,
  UpdateCheckResult,
  WsSettings,
} from './contract';

export const commands = {
  // Application shell
  show_main_window: () => invoke<null>('show_main_window'),
  is_fullscreen: () => invoke<boolean>('is_fullscreen'),
  set_fullscreen: (fullscreen: boolean) => invoke<boolean>('set_fullscreen', { fullscreen }),
  toggle_fullscreen: () => invoke<boolean>('toggle_fullscreen'),
  get_startup_file: () => invoke<string | null>('get_startup_file'),
  open_url: (url: string) => invoke<null>('open_url', { url }),
  choose_file: (labels: FileDialogLabels) => invoke<string | null>('choose_file', { labels }),
  app_version: () => invoke<string>('app_version'),
  load_settings: () => invoke<unknown>('load_settings'),
  save_settings: (settings: unknown) => invoke<null>('save_settings', { settings }),

  // Playback and audio engine
  play_media: () => invoke<null>('play_media'),
  pause_media: () => invoke<null>('pause_media'),
  stop_media: () => invoke<null>('stop_media'),
  step_frame: () => invoke<null>('step_frame'),
  seek_media: (timeMs: number) => invoke<null>('seek_media', { timeMs }),
  seek_position: (pos: number) => invoke<null>('seek_position', { pos }),
  set_playback_rate: (rate: number) => invoke<null>('set_playback_rate', { rate }),
  set_aspect_ratio: (aspect: string) => invoke<null>('set_aspect_ratio', { aspect }),
  set_audio_track: (id: number) => invoke<null>('set_audio_track', { id }),
  set_subtitle_track: (id: number) => invoke<null>('set_subtitle_track', { id }),
  get_player_status: () => invoke<StatusPayload>('get_player_status'),
  set_volume: (vol: number) => invoke<null>('set_volume', { vol }),
  set_mute: (mute: boolean) => invoke<null>('set_mute', { mute }),
  set_loop: (on: boolean) => invoke<null>('set_loop', { on }),
  update_video_bounds: (x: number, y: number, w: number, h: number, visible: boolean) =>
    invoke<null>('update_video_bounds', { x, y, w, h, visible }),
  reset_meters: () => invoke<null>('reset_meters'),
  list_audio_devices: (host?: string | null) =>
    invoke<AudioOutputDevice[]>('list_audio_devices', host == null ? {} : { host }),
  configure_audio: (config: AudioTargetConfig) => invoke<null>('configure_audio', { config }),
  set_audio_device: (deviceId: string) => invoke<null>('set_audio_device', { deviceId }),
  get_audio_config: () => invoke<AudioTargetConfig>('get_audio_config'),

  // Media library
  load_media: (path: string, autoplay: boolean) => invoke<null>('load_media', { path, autoplay }),
  get_queue: () => invoke<QueueView>('get_queue'),
  queue_next: () => invoke<boolean>('queue_next'),
  queue_previous: () => invoke<boolean>('queue_previous'),
  queue_jump: (index: number) => invoke<null>('queue_jump', { index }),
  queue_clear: () => invoke<null>('queue_clear'),
  get_artwork: (path: string, online: boolean) =>
    invoke<ArtworkReply | null>('get_artwork', { path, online }),
  get_track_info: (path: string) => invoke<TrackInfoReply>('get_track_info', { path }),

  // Remote control
  get_remote_settings: () => invoke<RemoteSettings>('get_remote_settings'),
  set_remote_settings: (settings: RemoteSettings) =>
    invoke<RemoteSettings>('set_remote_settings', { settings }),
  get_osc_settings: () => invoke<OscSettings>('get_osc_settings'),
  set_osc_settings: (settings: OscSettings) => invoke<ServiceStatus>('set_osc_settings', { settings }),
  osc_status: () => invoke<ServiceStatus>('osc_status'),
  get_ws_settings: () => invoke<WsSettings>('get_ws_settings'),
  set_ws_settings: (settings: WsSettings) => invoke<ServiceStatus>('set_ws_settings', { settings }),
  ws_status: () => invoke<ServiceStatus>('ws_status'),

  // Network audio streams
  stream_nics: () => invoke<IfaceInfo[]>('stream_nics'),
  stream_mdns_available: () => invoke<boolean>('stream_mdns_available'),
  stream_discovery_start: () => invoke<null>('stream_discovery_start'),
  stream_list: (protocol: Protocol) => invoke<StreamInfo[]>('stream_list', { protocol }),
  play_stream: (id: string, left: number, right: number) =>
    invoke<null>('play_stream', { id, left, right }),
  stream_probe_local_network: () => invoke<null>('stream_probe_local_network'),

  // Update and feedback
  check_update: () => invoke<UpdateCheckResult>('check_update'),
  run_update: (url: string, sha256: string) => invoke<null>('run_update', { url, sha256 }),
  probe_url: (url: string) => invoke<boolean>('probe_url', { url }),
  send_feedback: (payload: FeedbackPayload) => invoke<null>('send_feedback', { payload }),
  machine_serial: () => invoke<string>('machine_serial'),
} as const;

export type CommandName = keyof typeof commands;
