// The player as the page sees it: a mirror of the back end's status, meter values and play
// queue, and the operations that send the transport and queue commands.

import { listen, type Unlisten } from '../bridge';
import { commands } from '../commands';
import type { MeterPayload, QueueView, StatusPayload, StreamInfo, TrackItem } from '../contract';
import { translate } from '../i18n.svelte';
import { settingsStore } from './settings.svelte';
import { entryName } from '../playlist';
import { formatTime, isPlaylistName, loadErrorText, maskUserInfo, shortName, streamErrorText } from './text';
import { showToast } from './toasts.svelte';
import type { ReadOnly } from './view';

const LOUDNESS_TICK_MS = 100;
const LOUDNESS_WINDOW = 10;
const SILENCE_LUFS = -70;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const emptyQueue = (): QueueView => ({ name: '', source: '', items: [] });

class PlayerStore {
  filePath = $state('');
  isPlaying = $state(false);
  isPaused = $state(false);
  isStopped = $state(true);
  timeMs = $state(0);
  durationMs = $state(0);
  position = $state(0);
  rate = $state(1);
  volume = $state(80);
  isMuted = $state(false);
  isLooping = $state(false);
  isLive = $state(false);
  queue = $state.raw<QueueView>(emptyQueue());
  queueIndex = $state<number | null>(null);
  hasVideo = $state(false);
  videoWidth = $state(0);
  videoHeight = $state(0);
  aspectRatio = $state('auto');
  audioTracks = $state.raw<TrackItem[]>([]);
  subtitleTracks = $state.raw<TrackItem[]>([]);

  leftPeak = $state(0);
  rightPeak = $state(0);
  correlation = $state(0);
  rawLufs = $state(-120);
  displayedLufs = $state(Number.NaN);
  integratedLufs = $state<number | null>(null);
  samplesL = $state.raw<number[]>([]);
  samplesR = $state.raw<number[]>([]);
  meterElapsedMs = $state(0);

  meterResetAt = Date.now();
  lufsBuf: number[] = [];
  #unlisten: Unlisten[] = [];
  // The loudness tick runs every 100 ms from #tickOrigin on; while a tick would change nothing
  // but the elapsed time, the ticks in between are left out up to the one that shows the next
  // second (#tickSlow).
  #timer: ReturnType<typeof setTimeout> | null = null;
  #tickOrigin = 0;
  #tickSlow = false;

  displayPath = $derived(maskUserInfo(this.filePath));
  fileName = $derived(this.filePath === '' ? '' : entryName(this.displayPath));
  formattedTime = $derived(formatTime(this.timeMs));
  formattedDuration = $derived(this.isLive ? translate('player.live') : formatTime(this.durationMs));
  hasQueue = $derived(this.queue.items.length > 1);

  async init(): Promise<void> {
    this.aspectRatio = settingsStore.defaultAspectRatio;
    try {
      const [status] = await Promise.all([
        commands.get_player_status(),
        commands.set_aspect_ratio(this.aspectRatio),
      ]);
      this.volume = status.volume;
      this.isMuted = status.isMuted;
      this.isLooping = status.isLooping;
      this.queueIndex = status.queueIndex;
      this.isLive = status.isLive;
      this.queue = await commands.get_queue();
    } catch (error) {
      console.warn('Failed to read volume/mute or restore the aspect:', error);
    }

    this.#unlisten = await Promise.all([
      listen('player:status', (s) => this.#applyStatus(s)),
      listen('levelmeter:levels', (m) => this.#applyLevels(m)),
      listen('player://open-file', (path) => {
        if (typeof path === 'string' && path !== '') void this.loadFile(path, true);
      }),
      listen('levelmeter:reset', () => this.resetMeterDisplay()),
      listen('player://load', (p) => {
        if (p && typeof p.path === 'string') void this.loadFile(p.path, p.autoplay === true);
      }),
      listen('player:queue', (q) => {
        if (q && Array.isArray(q.items)) this.queue = q;
      }),
      listen('player:failed', (f) => {
        if (!f || typeof f.filePath !== 'string') return;
        const name = f.isLive ? f.filePath : shortName(f.filePath);
        showToast(translate('player.playFailed', { name }), 'error');
      }),
    ]);

    this.#tickOrigin = Date.now();
    this.#scheduleTick();
  }

  destroy(): void {
    for (const unlisten of this.#unlisten) unlisten();
    this.#unlisten = [];
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #applyStatus(s: StatusPayload): void {
    if (!s || typeof s !== 'object') return;
    this.filePath = s.filePath;
    this.isPlaying = s.isPlaying;
    this.isPaused = s.isPaused;
    this.isStopped = s.isStopped;
    this.timeMs = s.timeMs;
    this.durationMs = s.durationMs;
    this.position = s.position;
    this.rate = s.rate;
    this.hasVideo = s.hasVideo;
    this.videoWidth = s.videoWidth;
    this.videoHeight = s.videoHeight;
    this.aspectRatio = s.aspectRatio;
    this.audioTracks = s.audioTracks;
    this.subtitleTracks = s.subtitleTracks;
    this.volume = s.volume;
    this.isMuted = s.isMuted;
    this.isLooping = s.isLooping;
    this.queueIndex = s.queueIndex;
    this.isLive = s.isLive;
  }

  #applyLevels(m: MeterPayload): void {
    if (!m || typeof m !== 'object') return;
    this.leftPeak = m.l;
    this.rightPeak = m.r;
    this.correlation = m.corr;
    this.rawLufs = m.lufs;
    this.integratedLufs = typeof m.lufsIntegrated === 'number' ? m.lufsIntegrated : null;
    this.samplesL = Array.isArray(m.sl) ? m.sl : [];
    this.samplesR = Array.isArray(m.sr) ? m.sr : [];
    if (this.#tickSlow && !this.#loudnessSettled()) this.#scheduleTick();
  }

  /** Whether a loudness tick now would leave the readout and its ten values as they are. */
  #loudnessSettled(): boolean {
    const v = this.rawLufs;
    if (typeof v !== 'number' || Number.isNaN(v)) return true;
    if (v <= SILENCE_LUFS) return this.lufsBuf.length === 0 && Number.isNaN(this.displayedLufs);
    if (!Number.isFinite(v)) return true;
    return this.lufsBuf.length === LOUDNESS_WINDOW && this.lufsBuf.every((x) => x === v);
  }

  /**
   * Sets the timer for the next loudness tick: the next 100 ms step, or, while the readout is
   * settled, the first step at which the elapsed time shows another second.
   */
  #scheduleTick(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    const now = Date.now();
    const step = (t: number) => this.#tickOrigin + Math.floor((t - this.#tickOrigin) / LOUDNESS_TICK_MS + 1) * LOUDNESS_TICK_MS;
    let due = step(now);
    this.#tickSlow = this.#loudnessSettled();
    if (this.#tickSlow) {
      const nextSecond = this.meterResetAt + (Math.floor((now - this.meterResetAt) / 1000) + 1) * 1000;
      due = Math.max(due, step(nextSecond - 1));
    }
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#loudnessTick();
      this.#scheduleTick();
    }, due - now);
  }

  /** The displayed momentary loudness: the energy mean of the last ten values above silence. */
  #loudnessTick(): void {
    const v = this.rawLufs;
    if (typeof v === 'number' && Number.isFinite(v) && v > SILENCE_LUFS) {
      this.lufsBuf.push(v);
      if (this.lufsBuf.length > LOUDNESS_WINDOW) this.lufsBuf.shift();
      const energy = this.lufsBuf.reduce((sum, x) => sum + 10 ** (x / 10), 0) / this.lufsBuf.length;
      this.displayedLufs = 10 * Math.log10(energy);
    } else if (typeof v === 'number' && v <= SILENCE_LUFS) {
      if (this.lufsBuf.length > 0) this.lufsBuf = [];
      if (!Number.isNaN(this.displayedLufs)) this.displayedLufs = Number.NaN;
    }
    this.meterElapsedMs = Date.now() - this.meterResetAt;
  }

  async loadFile(path: string, autoplay: boolean): Promise<boolean> {
    if (!path) return false;
    this.resetMeter();
    if (!isPlaylistName(path)) this.filePath = path;
    if (autoplay) {
      this.isStopped = false;
      this.isPlaying = true;
      this.isPaused = false;
    }
    try {
      await this.setAspect(settingsStore.defaultAspectRatio);
      await commands.load_media(path, autoplay);
      settingsStore.addRecentFile(path);
      return true;
    } catch (error) {
      this.isPlaying = false;
      this.isStopped = true;
      const text = loadErrorText(error);
      if (text) showToast(text, 'error');
      console.warn('Failed to load media:', error);
      return false;
    }
  }

  playUrl(text: string): Promise<boolean> {
    return this.loadFile(text.trim(), true);
  }

  async playStreamOf(stream: Pick<StreamInfo, 'id' | 'name' | 'channels'>): Promise<boolean> {
    this.resetMeter();
    this.filePath = stream.name;
    this.isLive = true;
    this.isStopped = false;
    this.isPlaying = true;
    this.isPaused = false;
    try {
      await commands.play_stream(stream.id, 0, stream.channels > 1 ? 1 : 0);
      return true;
    } catch (error) {
      this.isPlaying = false;
      this.isStopped = true;
      showToast(streamErrorText(error), 'error');
      console.warn('Failed to play stream:', error);
      return false;
    }
  }

  nextEntry(): Promise<boolean> {
    return commands.queue_next();
  }

  previousEntry(): Promise<boolean> {
    return commands.queue_previous();
  }

  async jumpTo(index: number): Promise<void> {
    try {
      await commands.queue_jump(index);
    } catch (error) {
      const kind = (error as { kind?: unknown } | null)?.kind;
      const text = kind === 'nothingPlayable' ? translate('playlist.errEntry') : loadErrorText(error);
      if (text) showToast(text, 'error');
      console.warn('Failed to start queue entry:', error);
    }
  }

  async closeQueue(): Promise<void> {
    await commands.queue_clear();
  }

  async pickAndOpenFile(): Promise<void> {
    const path = await commands.choose_file({
      all: translate('player.filterAll'),
      video: translate('player.filterVideo'),
      audio: translate('player.filterAudio'),
      playlist: translate('player.filterPlaylist'),
    });
    if (typeof path === 'string' && path !== '') await this.loadFile(path, settingsStore.autoplayOnOpen);
  }

  togglePlay(): Promise<void> {
    return this.isPlaying ? this.pause() : this.play();
  }

  async play(): Promise<void> {
    await commands.play_media();
    this.isPlaying = true;
    this.isPaused = false;
    this.isStopped = false;
  }

  async pause(): Promise<void> {
    await commands.pause_media();
    this.isPlaying = false;
    this.isPaused = true;
  }

  async stop(): Promise<void> {
    await commands.stop_media();
    this.isPlaying = false;
    this.isPaused = false;
    this.isStopped = true;
    this.timeMs = 0;
    this.position = 0;
  }

  async seekMs(ms: number): Promise<void> {
    const target = Math.round(clamp(Number.isFinite(ms) ? ms : 0, 0, Math.max(0, this.durationMs)));
    await commands.seek_media(target);
    this.timeMs = target;
  }

  async seekPos(fraction: number): Promise<void> {
    const pos = clamp(Number.isFinite(fraction) ? fraction : 0, 0, 1);
    await commands.seek_position(pos);
    this.position = pos;
  }

  seekRelative(deltaMs: number): Promise<void> {
    return this.seekMs(this.timeMs + deltaMs);
  }

  async stepFrame(): Promise<void> {
    await commands.step_frame();
  }

  async setRate(rate: number): Promise<void> {
    await commands.set_playback_rate(rate);
    this.rate = rate;
  }

  async setVolume(value: number): Promise<void> {
    const vol = clamp(Math.round(value) || 0, 0, 100);
    await commands.set_volume(vol);
    this.volume = vol;
  }

  async toggleMute(): Promise<void> {
    const mute = !this.isMuted;
    await commands.set_mute(mute);
    this.isMuted = mute;
  }

  async setLoop(on: boolean): Promise<void> {
    await commands.set_loop(on);
    this.isLooping = on;
  }

  async setAspect(aspect: string): Promise<void> {
    await commands.set_aspect_ratio(aspect);
    this.aspectRatio = aspect;
  }

  async setAudioTrack(id: number): Promise<void> {
    await commands.set_audio_track(id);
  }

  async setSubtitleTrack(id: number): Promise<void> {
    await commands.set_subtitle_track(id);
  }

  resetMeter(): void {
    this.resetMeterDisplay();
    commands.reset_meters().catch(() => {});
  }

  resetMeterDisplay(): void {
    this.integratedLufs = null;
    this.displayedLufs = Number.NaN;
    this.lufsBuf = [];
    this.meterResetAt = Date.now();
    this.meterElapsedMs = 0;
    if (this.#timer !== null) this.#scheduleTick();
  }

  formatTime(ms: number): string {
    return formatTime(ms);
  }
}

export const playerStore: ReadOnly<PlayerStore> = new PlayerStore();
