// The output devices of the chosen audio host, as the Configuration drawer offers them, and the
// operations that change the audio choice: each saves the settings and applies the choice.

import { commands } from '../commands';
import { channelPairs, readChoice, sampleRates, selectedDevice } from '../config';
import type { AudioOutputDevice } from '../contract';
import { settingsStore } from './settings.svelte';
import type { ReadOnly } from './view';

class AudioRoutingStore {
  /** The devices of the current host, as last listed. */
  devices = $state.raw<AudioOutputDevice[]>([]);

  selected = $derived(selectedDevice(this.devices, settingsStore.audioDeviceId));
  pairs = $derived(channelPairs(this.selected));
  rates = $derived(sampleRates(this.selected));

  /** Lists the devices of the current host and repairs a stored device that is gone. */
  async refreshDevices(): Promise<void> {
    try {
      const { host, devices } = await settingsStore.listDevices();
      // The host changed meanwhile: the newer host's list is on its way.
      if (host !== settingsStore.audioHost) return;
      this.devices = devices;
      if (settingsStore.adoptListedDevice(devices)) {
        settingsStore.scheduleSave();
        await this.applyAudio();
      }
    } catch (error) {
      console.warn('Failed to load audio devices:', error);
    }
  }

  /** Saves the audio choice and applies it; a refusal is only logged. */
  async applyAudio(): Promise<void> {
    settingsStore.scheduleSave();
    try {
      await commands.configure_audio(settingsStore.audioConfig());
    } catch (error) {
      console.warn('Failed to apply audio config:', error);
    }
  }

  /** Another host: its default device on the first pair. */
  async changeHost(value: string): Promise<void> {
    settingsStore.change({ audioHost: value === 'asio' ? 'asio' : 'wasapi', audioDeviceId: '', asioChannelPair: 0 });
    await this.refreshDevices();
    await this.applyAudio();
  }

  changeDevice(id: string): Promise<void> {
    settingsStore.change({ audioDeviceId: id });
    return this.applyAudio();
  }

  changePair(value: string): Promise<void> {
    settingsStore.change({ asioChannelPair: readChoice(value, 0) });
    return this.applyAudio();
  }

  changeRate(value: string): Promise<void> {
    settingsStore.change({ asioSampleRate: readChoice(value, 48000) });
    return this.applyAudio();
  }
}

export const audioRouting: ReadOnly<AudioRoutingStore> = new AudioRoutingStore();
