import type { AudioOutputDevice } from '../../src/lib/contract';

export function outputDevice(id: string, extra?: Partial<AudioOutputDevice>): AudioOutputDevice;
