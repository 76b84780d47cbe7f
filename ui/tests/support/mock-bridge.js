// A stand-in for the window layer's bridge script: it answers the page's commands over the
// same DOM events, records every command, and sends events and drag notifications on request.
// The function is self-contained so browser tests can inject its source into a page.

export function installMockBridge(win, config) {
  const doc = win.document;
  const settings = config || {};
  const calls = [];
  const answers = Object.assign({}, settings.answers || {});
  let fullscreen = false;

  const status = {
    filePath: '',
    isPlaying: false,
    isPaused: false,
    isStopped: true,
    timeMs: 0,
    durationMs: 0,
    position: 0,
    rate: 1,
    volume: 80,
    isMuted: false,
    hasVideo: false,
    videoWidth: 0,
    videoHeight: 0,
    aspectRatio: 'auto',
    audioTracks: [],
    subtitleTracks: [],
    isLive: false,
    isLooping: false,
    queueIndex: null,
    queueLen: 0,
  };

  const defaults = {
    show_main_window: () => null,
    is_fullscreen: () => fullscreen,
    set_fullscreen: (args) => {
      fullscreen = args.fullscreen === true;
      return fullscreen;
    },
    get_startup_file: () => null,
    app_version: () => '35.1009',
    load_settings: () => ({}),
    get_player_status: () => Object.assign({}, status),
    get_queue: () => ({ name: '', source: '', items: [] }),
    list_audio_devices: () => [
      { id: 'null', name: 'Null Output', host: 'wasapi', default: true, channelCount: 2, supportedSampleRates: [48000] },
    ],
    check_update: () => ({
      updateAvailable: false,
      currentVersion: '35.1009',
      latestVersion: '35.1009',
      installerUrl: null,
      sha256: null,
    }),
    get_artwork: () => null,
    get_track_info: () => ({ title: null, artist: null }),
    queue_next: () => false,
    queue_previous: () => false,
  };

  function reply(id, ok, payload) {
    const detail = ok ? { id, ok: true, value: payload } : { id, ok: false, error: payload };
    win.dispatchEvent(new win.CustomEvent('sorvanta:reply', { detail: JSON.stringify(detail) }));
  }

  function answerFor(cmd, args) {
    const a = answers[cmd];
    if (typeof a === 'function') return a(args);
    if (a !== undefined) return a;
    const d = defaults[cmd];
    return d ? { value: d(args) } : { value: null };
  }

  const onInvoke = (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    const root = doc.documentElement;
    // What the page looked like when the command arrived (theme, mode and language applied?).
    calls.push({
      cmd: message.cmd,
      args: message.args,
      at: Date.now(),
      theme: root.getAttribute('data-theme'),
      mode: root.getAttribute('data-mode'),
      lang: root.getAttribute('lang'),
    });
    const answer = answerFor(message.cmd, message.args || {});
    const settle = () => {
      if (answer && answer.hang) return;
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) reply(message.id, false, answer.error);
      else reply(message.id, true, answer && Object.prototype.hasOwnProperty.call(answer, 'value') ? answer.value : null);
    };
    if (answer && answer.delayMs) win.setTimeout(settle, answer.delayMs);
    else win.queueMicrotask(settle);
  };
  win.addEventListener('sorvanta:invoke', onInvoke);

  const mock = {
    calls,
    answers,
    commands: () => calls.map((c) => c.cmd),
    /** Sets the answer of a command: {value}, {error}, {delayMs, value}, {hang: true}, or a function. */
    answer(cmd, a) {
      answers[cmd] = a;
    },
    emit(name, payload) {
      win.dispatchEvent(
        new win.CustomEvent('sorvanta:event', { detail: JSON.stringify({ event: name, payload: payload ?? null }) }),
      );
    },
    drag(notice) {
      win.dispatchEvent(new win.CustomEvent('sorvanta:drag', { detail: JSON.stringify(notice) }));
    },
    clear() {
      calls.length = 0;
    },
    setFullscreen(on) {
      fullscreen = on;
    },
    uninstall() {
      win.removeEventListener('sorvanta:invoke', onInvoke);
      if (doc.documentElement) delete doc.documentElement.dataset.sorvantaBridge;
    },
  };
  win.__mock = mock;
  // At document start there may be no root element yet.
  const mark = () => {
    if (doc.documentElement) doc.documentElement.dataset.sorvantaBridge = '1';
  };
  mark();
  if (!doc.documentElement) doc.addEventListener('readystatechange', mark, { once: true });
  return mock;
}
