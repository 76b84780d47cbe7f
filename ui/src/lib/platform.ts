// What differs on this platform (Linux). The stored audio-host values stay "wasapi" and "asio";
// "wasapi" means the system's own audio here (PulseAudio, or PipeWire's PulseAudio service).

/** The text key that labels the "wasapi" host. */
export const systemHostLabelKey = 'config.hostWasapi';

/** ASIO does not exist here: the choice is not offered. */
export const offersAsio = false;

/** The macOS local-network permission prompt and its hint do not exist here. */
export const hasLocalNetworkPrompt = false;
