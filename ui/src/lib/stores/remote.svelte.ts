// The back end's remote-control settings as the Configuration drawer shows them: the allowed
// senders and the OSC and Control API services. They are read with the get commands and every
// change is written at once through its set command, which checks, stores and applies it.

import { commands } from '../commands';
import { joinLines, readRemoteAnswers, readStatus, settingErrorText, splitLines, type RemoteRecord } from '../config';
import type { OscSettings, ServiceStatus, WsSettings } from '../contract';
import { showToast } from './toasts.svelte';
import type { ReadOnly } from './view';

export type ServicePatch = { enabled?: boolean; port?: number };

class RemoteSettingsStore {
  /** The settings as last read or saved; null until the first reading succeeded. */
  record = $state.raw<RemoteRecord | null>(null);
  /** The fields as the user edits them, one entry per line. */
  allowText = $state('');
  targetsText = $state('');
  tokenText = $state('');
  oscStatus = $state.raw<ServiceStatus>({ running: false, error: null });
  wsStatus = $state.raw<ServiceStatus>({ running: false, error: null });

  editAllow(text: string): void {
    this.allowText = text;
  }

  editTargets(text: string): void {
    this.targetsText = text;
  }

  editToken(text: string): void {
    this.tokenText = text;
  }

  /** Reads all five values; when one fails nothing changes. */
  async load(): Promise<void> {
    try {
      const answers = await Promise.all([
        commands.get_remote_settings(),
        commands.get_osc_settings(),
        commands.get_ws_settings(),
        commands.osc_status(),
        commands.ws_status(),
      ]);
      const reading = readRemoteAnswers(...answers);
      this.allowText = joinLines(reading.allow);
      this.targetsText = joinLines(reading.record.osc.targets);
      this.tokenText = reading.record.ws.token;
      this.oscStatus = reading.oscStatus;
      this.wsStatus = reading.wsStatus;
      this.record = reading.record;
    } catch (error) {
      console.warn('Failed to load the remote settings:', error);
    }
  }

  async saveAllowList(): Promise<void> {
    try {
      const saved = await commands.set_remote_settings({ allow: splitLines(this.allowText) });
      // The list exactly as the back end saved it.
      if (Array.isArray(saved?.allow)) this.allowText = joinLines(saved.allow);
    } catch (error) {
      showToast(settingErrorText(error), 'error');
    }
  }

  /** Sends the whole OSC record with the patch over it; false when it was refused. */
  async saveOsc(patch: ServicePatch): Promise<boolean> {
    if (!this.record) return true;
    const record: OscSettings = { ...this.record.osc, targets: splitLines(this.targetsText), ...patch };
    try {
      this.oscStatus = readStatus(await commands.set_osc_settings(record));
      if (this.record) this.record = { ...this.record, osc: record };
      this.targetsText = joinLines(record.targets);
      return true;
    } catch (error) {
      showToast(settingErrorText(error), 'error');
      return false;
    }
  }

  /** Sends the whole Control API record with the patch over it; false when it was refused. */
  async saveWs(patch: ServicePatch): Promise<boolean> {
    if (!this.record) return true;
    const record: WsSettings = { ...this.record.ws, token: this.tokenText.trim(), ...patch };
    try {
      this.wsStatus = readStatus(await commands.set_ws_settings(record));
      if (this.record) this.record = { ...this.record, ws: record };
      this.tokenText = record.token;
      return true;
    } catch (error) {
      showToast(settingErrorText(error), 'error');
      return false;
    }
  }
}

export const remoteSettings: ReadOnly<RemoteSettingsStore> = new RemoteSettingsStore();
