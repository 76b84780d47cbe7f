// One thin wrapper per back-end command. Each sends exactly the argument keys of the command
// list (contract/commands.json) in that order, and answers the back end's value or fails with
// its error untouched. The type check holds the wrappers to the declarations generated from
// the list: one per command, each with the command's argument object and answer; a unit test
// checks the order of the keys sent.

import { invoke } from './bridge';
import type {
  AudioTargetConfig,
  CommandMap,
  CommandName,
  FeedbackPayload,
  FileDialogLabels,
  OscSettings,
  Protocol,
  RemoteSettings,
  WsSettings,
} from './contract';

export const commands = {
  // Application shell
  show_main_window: () => invoke('show_main_window'),
  is_fullscreen: () => invoke('is_fullscreen'),
  set_fullscreen: (fullscreen: boolean) => invoke('set_fullscreen', { fullscreen }),
  toggle_fullscreen: () => invoke('toggle_fullscreen'),
  get_startup_file: () => invoke('get_startup_file'),
  open_url: (url: string) => invoke('open_url', { url }),
  choose_file: (labels: FileDialogLabels) => invoke('choose_file', { labels }),
  app_version: () => invoke('app_version'),
  load_settings: () => invoke('load_settings'),
  save_settings: (settings: unknown) => invoke('save_settings', { settings }),

  // Playback and audio engine
  play_media: () => invoke('play_media'),
  pause_media: () => invoke('pause_media'),
  stop_media: () => invoke('stop_media'),
  step_frame: () => invoke('step_frame'),
  seek_media: (timeMs: number) => invoke('seek_media', { timeMs }),
  seek_position: (pos: number) => invoke('seek_position', { pos }),
  set_playback_rate: (rate: number) => invoke('set_playback_rate', { rate }),
  set_aspect_ratio: (aspect: string) => invoke('set_aspect_ratio', { aspect }),
  set_audio_track: (id: number) => invoke('set_audio_track', { id }),
  set_subtitle_track: (id: number) => invoke('set_subtitle_track', { id }),
  get_player_status: () => invoke('get_player_status'),
  set_volume: (vol: number) => invoke('set_volume', { vol }),
  set_mute: (mute: boolean) => invoke('set_mute', { mute }),
  set_loop: (on: boolean) => invoke('set_loop', { on }),
  update_video_bounds: (x: number, y: number, w: number, h: number, visible: boolean) =>
    invoke('update_video_bounds', { x, y, w, h, visible }),
  reset_meters: () => invoke('reset_meters'),
  list_audio_devices: (host?: string | null) =>
    invoke('list_audio_devices', host == null ? {} : { host }),
  configure_audio: (config: AudioTargetConfig) => invoke('configure_audio', { config }),
  set_audio_device: (deviceId: string) => invoke('set_audio_device', { deviceId }),
  get_audio_config: () => invoke('get_audio_config'),

  // Media library
  load_media: (path: string, autoplay: boolean) => invoke('load_media', { path, autoplay }),
  get_queue: () => invoke('get_queue'),
  queue_next: () => invoke('queue_next'),
  queue_previous: () => invoke('queue_previous'),
  queue_jump: (index: number) => invoke('queue_jump', { index }),
  queue_clear: () => invoke('queue_clear'),
  get_artwork: (path: string, online: boolean) =>
    invoke('get_artwork', { path, online }),
  get_track_info: (path: string) => invoke('get_track_info', { path }),

  // Remote control
  get_remote_settings: () => invoke('get_remote_settings'),
  set_remote_settings: (settings: RemoteSettings) =>
    invoke('set_remote_settings', { settings }),
  get_osc_settings: () => invoke('get_osc_settings'),
  set_osc_settings: (settings: OscSettings) => invoke('set_osc_settings', { settings }),
  osc_status: () => invoke('osc_status'),
  get_ws_settings: () => invoke('get_ws_settings'),
  set_ws_settings: (settings: WsSettings) => invoke('set_ws_settings', { settings }),
  ws_status: () => invoke('ws_status'),

  // Network audio streams
  stream_nics: () => invoke('stream_nics'),
  stream_mdns_available: () => invoke('stream_mdns_available'),
  stream_discovery_start: () => invoke('stream_discovery_start'),
  stream_list: (protocol: Protocol) => invoke('stream_list', { protocol }),
  play_stream: (id: string, left: number, right: number) =>
    invoke('play_stream', { id, left, right }),
  stream_probe_local_network: () => invoke('stream_probe_local_network'),

  // Update and feedback
  check_update: () => invoke('check_update'),
  run_update: (url: string, sha256: string) => invoke('run_update', { url, sha256 }),
  probe_url: (url: string) => invoke('probe_url', { url }),
  send_feedback: (payload: FeedbackPayload) => invoke('send_feedback', { payload }),
  machine_serial: () => invoke('machine_serial'),
} as const satisfies { [K in CommandName]: (...args: never[]) => Promise<CommandMap[K]['reply']> };

export type { CommandName };
