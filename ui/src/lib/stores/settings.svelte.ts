// The interface's own settings, saved as a whole into the settings file 400 ms after the last
// change. The back end keeps its own keys of that file; ours never overwrite them.

import { commands } from '../commands';
import { fallbackDevice } from '../config';
import type { AudioOutputDevice } from '../contract';
import { themeState } from '../theme.svelte';
import { hasUserInfo } from './text';
import type { ReadOnly } from './view';

export type BarStyle = 'continuous' | 'ladder' | 'fullbar';
export type MeterMode = 'ppm' | 'lufs';
export type AudioHost = 'wasapi' | 'asio';

export const RECENT_LIMIT = 20;
const SAVE_DELAY_MS = 400;

const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isString = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The meters' bar style, saved as `meterBarStyle`; written only through the settings store.
let barStyle = $state<BarStyle>('continuous');
export const barStyleState = {
  get barStyle(): BarStyle {
    return barStyle;
  },
};

/** The settings object as it is saved, its 17 keys in their fixed order. */
export interface InterfaceSettings {
  autoplayOnOpen: boolean;
  startFullscreen: boolean;
  showArtwork: boolean;
  artworkOnline: boolean;
  defaultAspectRatio: string;
  audioHost: AudioHost;
  audioDeviceId: string;
  asioChannelPair: number;
  asioSampleRate: number;
  meterMode: MeterMode;
  meterBarStyle: BarStyle;
  meterVisible: boolean;
  theme: string;
  recentFiles: string[];
  streamNic: string;
  streamTab: string;
  streamSort: string;
}

/** What the page changes directly; the theme and the recent list have operations of their own. */
export type SettingsChange = Partial<Omit<InterfaceSettings, 'theme' | 'recentFiles'>>;

class SettingsStore {
  autoplayOnOpen = $state(true);
  startFullscreen = $state(false);
  showArtwork = $state(true);
  artworkOnline = $state(false);
  defaultAspectRatio = $state('auto');
  audioHost = $state<AudioHost>('wasapi');
  audioDeviceId = $state('');
  asioChannelPair = $state(0);
  asioSampleRate = $state(48000);
  meterMode = $state<MeterMode>('ppm');
  meterVisible = $state(true);
  theme = $state('mallorca-dark');
  recentFiles = $state<string[]>([]);
  streamNic = $state('');
  streamTab = $state('sap');
  streamSort = $state('name');
  loaded = $state(false);

  #saveTimer: ReturnType<typeof setTimeout> | null = null;

  /** Takes every key of the file that passes its test; the others keep their defaults. */
  #accept(file: Record<string, unknown>): void {
    const v = file;
    if (isBool(v.autoplayOnOpen)) this.autoplayOnOpen = v.autoplayOnOpen;
    if (isBool(v.startFullscreen)) this.startFullscreen = v.startFullscreen;
    if (isBool(v.showArtwork)) this.showArtwork = v.showArtwork;
    if (isBool(v.artworkOnline)) this.artworkOnline = v.artworkOnline;
    if (isString(v.defaultAspectRatio)) this.defaultAspectRatio = v.defaultAspectRatio;
    if (v.audioHost === 'wasapi' || v.audioHost === 'asio') this.audioHost = v.audioHost;
    if (isString(v.audioDeviceId)) this.audioDeviceId = v.audioDeviceId;
    if (isNumber(v.asioChannelPair)) this.asioChannelPair = v.asioChannelPair;
    if (isNumber(v.asioSampleRate)) this.asioSampleRate = v.asioSampleRate;
    if (v.meterMode === 'ppm' || v.meterMode === 'lufs') this.meterMode = v.meterMode;
    if (v.meterBarStyle === 'continuous' || v.meterBarStyle === 'ladder' || v.meterBarStyle === 'fullbar') {
      barStyle = v.meterBarStyle;
    }
    if (isBool(v.meterVisible)) this.meterVisible = v.meterVisible;
    if (isString(v.theme)) this.theme = v.theme;
    if (Array.isArray(v.recentFiles)) {
      // A hand-edited file may hold anything: keep only texts, and never an address with a
      // user name or password in it.
      this.recentFiles = v.recentFiles.filter((p): p is string => isString(p) && p !== '' && !hasUserInfo(p));
    }
    if (isString(v.streamNic)) this.streamNic = v.streamNic;
    if (isString(v.streamTab)) this.streamTab = v.streamTab;
    if (isString(v.streamSort)) this.streamSort = v.streamSort;
  }

  async init(): Promise<void> {
    try {
      const file = await commands.load_settings();
      if (typeof file === 'object' && file !== null && !Array.isArray(file)) {
        this.#accept(file as Record<string, unknown>);
      }
      await this.#resolveDevice();
      commands.configure_audio(this.audioConfig()).catch((error) => {
        console.warn('Failed to configure audio on init:', error);
      });
    } catch (error) {
      console.warn('Failed to load settings:', error);
    } finally {
      this.loaded = true;
    }
  }

  /** Makes sure the stored output device still exists, else takes the default one. */
  async #resolveDevice(): Promise<void> {
    try {
      // Written at once, although `loaded` is still false.
      if (this.adoptListedDevice((await this.listDevices()).devices)) void this.persist();
    } catch (error) {
      console.warn('Failed to resolve audio devices on init:', error);
    }
  }

  /**
   * Lists the output devices of the current host, with the host they belong to. A host "asio"
   * that lists none turns into "wasapi" (nothing offers ASIO here), once that list has arrived.
   */
  async listDevices(): Promise<{ host: AudioHost; devices: AudioOutputDevice[] }> {
    const host = this.audioHost;
    const devices = await commands.list_audio_devices(host);
    if (!Array.isArray(devices)) throw new Error('the device list is not a list');
    if (host !== 'asio' || devices.length > 0) return { host, devices };
    const system = await commands.list_audio_devices('wasapi');
    if (!Array.isArray(system)) throw new Error('the device list is not a list');
    if (this.audioHost === 'asio') this.audioHost = 'wasapi';
    return { host: 'wasapi', devices: system };
  }

  /** Takes the default (else the first) device when the stored one is not listed; true when it did. */
  adoptListedDevice(devices: readonly AudioOutputDevice[]): boolean {
    const fallback = fallbackDevice(devices);
    if (!fallback || devices.some((d) => d.id === this.audioDeviceId)) return false;
    this.audioDeviceId = fallback.id;
    return true;
  }

  audioConfig() {
    return {
      host: this.audioHost,
      deviceId: this.audioDeviceId,
      channelPair: this.asioChannelPair,
      sampleRate: this.asioSampleRate,
    };
  }

  /** Sets the given settings and saves them with the next save (400 ms after the last change). */
  change(patch: SettingsChange): void {
    const { meterBarStyle, ...fields } = patch;
    if (meterBarStyle !== undefined) barStyle = meterBarStyle;
    // A key given as undefined is no change.
    Object.assign(this, Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined)));
    this.scheduleSave();
  }

  /** The whole settings object, its 17 keys in their fixed order. */
  snapshot(): InterfaceSettings {
    return {
      autoplayOnOpen: this.autoplayOnOpen,
      startFullscreen: this.startFullscreen,
      showArtwork: this.showArtwork,
      artworkOnline: this.artworkOnline,
      defaultAspectRatio: this.defaultAspectRatio,
      audioHost: this.audioHost,
      audioDeviceId: this.audioDeviceId,
      asioChannelPair: this.asioChannelPair,
      asioSampleRate: this.asioSampleRate,
      meterMode: this.meterMode,
      meterBarStyle: barStyle,
      meterVisible: this.meterVisible,
      theme: this.theme,
      recentFiles: [...this.recentFiles],
      streamNic: this.streamNic,
      streamTab: this.streamTab,
      streamSort: this.streamSort,
    };
  }

  scheduleSave(): void {
    if (!this.loaded) return;
    if (this.#saveTimer !== null) clearTimeout(this.#saveTimer);
    this.#saveTimer = setTimeout(() => {
      this.#saveTimer = null;
      void this.persist();
    }, SAVE_DELAY_MS);
  }

  async persist(): Promise<void> {
    try {
      await commands.save_settings(this.snapshot());
    } catch (error) {
      console.warn('Failed to save settings:', error);
    }
  }

  addRecentFile(path: string): void {
    if (!path || hasUserInfo(path)) return;
    this.recentFiles = [path, ...this.recentFiles.filter((p) => p !== path)].slice(0, RECENT_LIMIT);
    this.scheduleSave();
  }

  clearRecentFiles(): void {
    this.recentFiles = [];
    this.scheduleSave();
  }
}

const store = new SettingsStore();
export const settingsStore: ReadOnly<SettingsStore> = store;

let themeSaveTimer: ReturnType<typeof setTimeout> | null = null;

/** Records the active theme in the settings 400 ms after the last theme, mode or language pick. */
export function scheduleThemeSave(): void {
  if (themeSaveTimer !== null) clearTimeout(themeSaveTimer);
  themeSaveTimer = setTimeout(() => {
    themeSaveTimer = null;
    store.theme = themeState.id;
    store.scheduleSave();
  }, SAVE_DELAY_MS);
}
