// Credits & Attributions: what Sorvanta Player is built with, and under which
// licence each part is used. Plain data; the Credits drawer lays it out.
// The texts are fixed English, like the product and library names they carry.

/** One attribution card: heading, one-line description, licence line. */
export interface CreditCard {
  title: string;
  description: string;
  licence: string;
}

/** One further library or asset shipped with or linked into the program. */
export interface ComponentCredit {
  name: string;
  use: string;
  licence: string;
}

/** The five cards of the Credits drawer, in the order they are shown. */
export const creditCards: readonly CreditCard[] = [
  {
    title: "VideoLAN & LibVLC",
    description:
      "LibVLC is a complete multimedia engine and framework, capable of decoding video and audio across hundreds of formats and codecs.",
    licence: "LGPL-2.1+ / VideoLAN Project",
  },
  {
    title: "GTK 3 & WebKitGTK",
    description:
      "The application window, the file dialog and the web view in which the player's interface runs, served from inside the program.",
    licence: "LGPL-2.1+ / The GTK Team · LGPL-2.1+ and BSD-2-Clause / The WebKitGTK Team",
  },
  {
    title: "Svelte & Vite",
    description:
      "The component framework of the user interface and the tool that builds it, written in TypeScript.",
    licence: "MIT / Svelte and Vite contributors · Apache-2.0 / TypeScript, Microsoft",
  },
  {
    title: "PulseAudio",
    description:
      "The sound server's client library, through which the player's own output engine plays on every PulseAudio or PipeWire output.",
    licence: "LGPL-2.1+ / The PulseAudio Project",
  },
  {
    title: "Quorvel",
    description:
      "Conception, broadcast audio DSP engineering, levelmeter calibration (ITU-R BS.1770-4 & IEC 60268-10), and UI design.",
    licence: "© Quorvel AG. All rights reserved.",
  },
];

/** The other components, for a list below the cards. */
export const componentCredits: readonly ComponentCredit[] = [
  { name: "VLC plug-ins", use: "Demuxers, decoders and access modules loaded by LibVLC", licence: "LGPL-2.1+ or GPL-2.0+, per plug-in" },
  { name: "GLib", use: "Main loop, threads and utilities under GTK", licence: "LGPL-2.1+" },
  { name: "Boost (Asio, Beast)", use: "Worker pools and the Control API's WebSocket server", licence: "BSL-1.0" },
  { name: "spdlog", use: "Logging facade", licence: "MIT" },
  { name: "{fmt}", use: "Text formatting", licence: "MIT" },
  { name: "JSON for Modern C++ (nlohmann/json)", use: "Settings file, commands and the Control API", licence: "MIT" },
  { name: "oscpack", use: "OSC 1.0 packet encoding and decoding", licence: "MIT-style (oscpack licence)" },
  { name: "libcurl", use: "HTTPS requests and the feedback mail", licence: "curl licence (MIT/X style)" },
  { name: "TagLib", use: "Tags and embedded cover pictures", licence: "LGPL-2.1 or MPL-1.1" },
  { name: "ICU", use: "Unicode case mapping and character classes", licence: "Unicode licence (Unicode-DFS-2016)" },
  { name: "Brotli", use: "Compression of the embedded interface files", licence: "MIT" },
  { name: "OpenSSL", use: "SHA-256, Base64 and TLS", licence: "Apache-2.0" },
  { name: "Xlib (libX11)", use: "The native video window above the web view", licence: "MIT/X11" },
  { name: "Inter", use: "Typeface of the user interface, by Rasmus Andersson", licence: "SIL Open Font License 1.1" },
];
