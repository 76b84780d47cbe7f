// An output device as list_audio_devices answers it, for the unit and the browser tests: named
// after its id in capitals, on the system host, two channels at 48 kHz, then `extra` over that.
export const outputDevice = (id, extra = {}) => ({
  id,
  name: id.toUpperCase(),
  host: 'wasapi',
  default: false,
  channelCount: 2,
  supportedSampleRates: [48000],
  ...extra,
});
