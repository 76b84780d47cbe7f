// What differs on this platform (Linux). The stored audio-host values stay "wasapi" and "asio";
// "wasapi" means the system's own audio here (PulseAudio, or PipeWire's PulseAudio service),
// and "asio" lists no devices, so a stored choice of it falls back to "wasapi"; the host choice
// does not offer it, since the web view here does not run on Windows.

/** The macOS local-network permission prompt and its hint do not exist here. */
export const hasLocalNetworkPrompt = false;
