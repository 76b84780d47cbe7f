import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as text from '../../src/lib/stores/text';
import { installMockBridge, type MockAnswer, type MockBridge } from '../support/mock-bridge.js';

let mock: MockBridge;
let flushSync: () => void;

async function fresh(answers: Record<string, MockAnswer> = {}) {
  vi.resetModules();
  mock?.uninstall();
  mock = installMockBridge(window, { answers });
  // One after the other: the module graph was just reset and must not be loaded twice at once.
  const settings = await import('../../src/lib/stores/settings.svelte');
  const player = await import('../../src/lib/stores/player.svelte');
  const toasts = await import('../../src/lib/stores/toasts.svelte');
  const text = await import('../../src/lib/stores/text');
  const media = await import('../../src/lib/stores/media.svelte');
  const update = await import('../../src/lib/stores/update.svelte');
  const fullscreen = await import('../../src/lib/stores/fullscreen.svelte');
  const panels = await import('../../src/lib/stores/panels.svelte');
  const theme = await import('../../src/lib/theme.svelte');
  // The runtime instance the fresh stores use, so effects can be flushed.
  flushSync = (await import('svelte')).flushSync;
  return { ...settings, ...player, ...toasts, ...text, ...media, ...update, ...fullscreen, ...panels, ...theme };
}

const argsOf = (cmd: string) => mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
/** Lets answered commands and the code awaiting them run. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('text helpers', () => {
  it.each([
    ['rtsp://user@host/live', true, 'rtsp://***@host/live'],
    ['  RTSP://user:pw@host:554/a@b ', true, 'RTSP://***@host:554/a@b'],
    ['http://a@b@host/x', true, 'http://***@host/x'],
    ['udp://@239.1.1.1:5004', false, 'udp://@239.1.1.1:5004'],
    ['RTP://src@239.1.1.1:5004', false, 'RTP://src@239.1.1.1:5004'],
    ['/home/me/a@b.mp3', false, '/home/me/a@b.mp3'],
    ['http://host/path?user@x', false, 'http://host/path?user@x'],
    ['1http://u@h/', false, '1http://u@h/'],
  ])('%s: user info %s, shown as %s', (input, has, shown) => {
    expect(text.hasUserInfo(input)).toBe(has);
    expect(text.maskUserInfo(input)).toBe(shown);
  });

  it('names files, playlists, addresses and times', () => {
    expect(text.isPlaylistName(' /x/LIST.M3U ')).toBe(true);
    expect(text.isPlaylistName('/x/a.m3u8')).toBe(true);
    expect(text.isPlaylistName('/x/a.m3u.mp3')).toBe(false);
    expect(text.isAddress('rtsp://host/x')).toBe(true);
    expect(text.isAddress('/rtsp://')).toBe(false);
    expect(text.shortName('C:\\Music\\song.flac')).toBe('song.flac');
    expect(text.shortName('/folder/')).toBe('/folder/');
    expect(text.shortName('rtsp://u:p@host/live')).toBe('rtsp://***@host/live');
    expect(text.formatTime(0)).toBe('00:00:00');
    expect(text.formatTime(-5)).toBe('00:00:00');
    expect(text.formatTime(Number.NaN)).toBe('00:00:00');
    expect(text.formatTime(Number.POSITIVE_INFINITY)).toBe('00:00:00');
    expect(text.formatTime(3_723_999)).toBe('01:02:03');
    expect(text.formatTime(360_000_000)).toBe('100:00:00');
  });

  it.each([
    [{ kind: 'unreadable', message: 'no such file' }, 'The playlist could not be read: no such file'],
    [{ kind: 'tooLarge', limitMb: 16 }, 'The playlist file is larger than 16 MB.'],
    [{ kind: 'tooMany', limit: 5000 }, 'The playlist has more than 5000 entries.'],
    [{ kind: 'empty' }, 'The playlist has no entries.'],
    [{ kind: 'nothingPlayable' }, "None of the playlist's entries can be played."],
    [{ kind: 'badAddress', message: 'bad port' }, 'The udp:// address cannot be used: bad port'],
    [{ kind: 'receive', message: 'bind failed' }, 'The stream could not be received: bind failed'],
    [{ kind: 'engine', message: 'vlc' }, null],
    ['plain text', null],
  ])('loadErrorText(%j) is %s', (error, expected) => {
    expect(text.loadErrorText(error)).toBe(expected);
  });

  it.each([
    [{ kind: 'notFound' }, 'This stream is no longer announced on the network.'],
    [{ kind: 'codec', codec: 'AM824' }, 'The format of this stream (AM824) cannot be played — only linear PCM (L16, L24, L32) can.'],
    [{ kind: 'socket', message: 'EADDRINUSE' }, 'The stream could not be received: EADDRINUSE'],
    ['something broke', 'something broke'],
  ])('streamErrorText(%j) is %s', (error, expected) => {
    expect(text.streamErrorText(error)).toBe(expected);
  });
});

describe('settings', () => {
  it('takes the keys that pass their test and keeps the defaults of the others', async () => {
    const s = await fresh({
      load_settings: {
        value: {
          audioHost: 'ASIO',
          meterBarStyle: 'bars',
          recentFiles: 'not a list',
          autoplayOnOpen: false,
          meterMode: 'lufs',
          asioSampleRate: 96000,
          theme: 'soller',
          streamTab: 'dante',
          volume: 10,
        },
      },
    });
    await s.settingsStore.init();
    const saved = s.settingsStore.snapshot();
    expect(saved).toMatchObject({
      audioHost: 'wasapi',
      meterBarStyle: 'continuous',
      recentFiles: [],
      autoplayOnOpen: false,
      meterMode: 'lufs',
      asioSampleRate: 96000,
      theme: 'soller',
      streamTab: 'dante',
    });
    expect(Object.keys(saved)).toEqual([
      'autoplayOnOpen', 'startFullscreen', 'showArtwork', 'artworkOnline', 'defaultAspectRatio', 'audioHost',
      'audioDeviceId', 'asioChannelPair', 'asioSampleRate', 'meterMode', 'meterBarStyle', 'meterVisible', 'theme',
      'recentFiles', 'streamNic', 'streamTab', 'streamSort',
    ]);
    expect(s.settingsStore.loaded).toBe(true);
  });

  it('skips recent entries that are not text or carry credentials', async () => {
    const s = await fresh({
      load_settings: { value: { recentFiles: ['/a.mp3', 7, null, { p: 1 }, 'rtsp://u:p@h/x', '/b.wav'] } },
    });
    await s.settingsStore.init();
    expect(s.settingsStore.recentFiles).toEqual(['/a.mp3', '/b.wav']);
  });

  it('on first start stores the default device at once, before loading has finished', async () => {
    const s = await fresh({
      list_audio_devices: {
        value: [
          { id: 'a', name: 'A', host: 'wasapi', default: false, channelCount: 2, supportedSampleRates: [] },
          { id: 'b', name: 'B', host: 'wasapi', default: true, channelCount: 2, supportedSampleRates: [] },
        ],
      },
    });
    await s.settingsStore.init();
    await settle();
    expect(s.settingsStore.audioDeviceId).toBe('b');
    expect(argsOf('save_settings')).toHaveLength(1);
    expect(argsOf('save_settings')[0].settings).toMatchObject({ audioDeviceId: 'b' });
    expect(argsOf('configure_audio')).toEqual([
      { config: { host: 'wasapi', deviceId: 'b', channelPair: 0, sampleRate: 48000 } },
    ]);
    expect(mock.commands()).toEqual(['load_settings', 'list_audio_devices', 'save_settings', 'configure_audio']);
  });

  it('falls back from an "asio" host without devices to "wasapi" and keeps a device that still exists', async () => {
    const s = await fresh({
      load_settings: { value: { audioHost: 'asio', audioDeviceId: 'null' } },
      list_audio_devices: (args) =>
        args.host === 'asio'
          ? { value: [] }
          : { value: [{ id: 'null', name: 'N', host: 'wasapi', default: true, channelCount: 2, supportedSampleRates: [] }] },
    });
    await s.settingsStore.init();
    expect(argsOf('list_audio_devices')).toEqual([{ host: 'asio' }, { host: 'wasapi' }]);
    expect(s.settingsStore.audioHost).toBe('wasapi');
    expect(argsOf('save_settings')).toHaveLength(0);
  });

  it('a failed load keeps the defaults, skips the audio steps and still finishes', async () => {
    const s = await fresh({ load_settings: { error: 'disk on fire' } });
    await s.settingsStore.init();
    expect(mock.commands()).toEqual(['load_settings']);
    expect(s.settingsStore.loaded).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('Failed to load settings:', 'disk on fire');
  });

  it('saves a burst of changes once, 400 ms after the last, and nothing before loading', async () => {
    const s = await fresh();
    s.settingsStore.scheduleSave();
    await vi.advanceTimersByTimeAsync(1000);
    expect(argsOf('save_settings')).toHaveLength(0);
    await s.settingsStore.init();
    mock.clear();
    s.settingsStore.change({ meterVisible: false, meterBarStyle: 'ladder', meterMode: undefined });
    expect([s.barStyleState.barStyle, s.settingsStore.meterMode]).toEqual(['ladder', 'ppm']);
    await vi.advanceTimersByTimeAsync(300);
    s.settingsStore.scheduleSave();
    await vi.advanceTimersByTimeAsync(399);
    expect(argsOf('save_settings')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(argsOf('save_settings')).toHaveLength(1);
    expect(argsOf('save_settings')[0].settings).toMatchObject({ meterVisible: false, meterBarStyle: 'ladder', meterMode: 'ppm' });
  });

  it('keeps 20 recent files, newest first, without duplicates or credentials', async () => {
    const s = await fresh();
    await s.settingsStore.init();
    for (let i = 1; i <= 21; i++) s.settingsStore.addRecentFile(`/f${i}.mp3`);
    expect(s.settingsStore.recentFiles).toHaveLength(20);
    expect(s.settingsStore.recentFiles[0]).toBe('/f21.mp3');
    expect(s.settingsStore.recentFiles).not.toContain('/f1.mp3');
    s.settingsStore.addRecentFile('/f10.mp3');
    expect(s.settingsStore.recentFiles[0]).toBe('/f10.mp3');
    expect(s.settingsStore.recentFiles.filter((p) => p === '/f10.mp3')).toHaveLength(1);
    s.settingsStore.addRecentFile('rtsp://user@host/live');
    s.settingsStore.addRecentFile('');
    s.settingsStore.addRecentFile('udp://@239.1.1.1:5004');
    expect(s.settingsStore.recentFiles[0]).toBe('udp://@239.1.1.1:5004');
    expect(s.settingsStore.recentFiles).not.toContain('rtsp://user@host/live');
    s.settingsStore.clearRecentFiles();
    await vi.advanceTimersByTimeAsync(400);
    expect(argsOf('save_settings').at(-1)!.settings).toMatchObject({ recentFiles: [] });
  });

  it('records the theme about 800 ms after the last pick', async () => {
    const s = await fresh();
    await s.settingsStore.init();
    mock.clear();
    s.setTheme('deia');
    s.scheduleThemeSave();
    await vi.advanceTimersByTimeAsync(200);
    s.setTheme('soller');
    s.scheduleThemeSave();
    await vi.advanceTimersByTimeAsync(799);
    expect(argsOf('save_settings')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(argsOf('save_settings')).toEqual([{ settings: expect.objectContaining({ theme: 'soller' }) }]);
  });
});

describe('player', () => {
  it('init reads status, aspect and queue, then subscribes and mirrors the events', async () => {
    const s = await fresh({
      load_settings: { value: { defaultAspectRatio: '16:9' } },
      get_player_status: {
        value: { filePath: '/x.mp4', volume: 33, isMuted: true, isLooping: true, queueIndex: 2, isLive: false, isPlaying: true },
      },
    });
    await s.settingsStore.init();
    mock.clear();
    await s.playerStore.init();
    expect(mock.commands()).toEqual(['get_player_status', 'set_aspect_ratio', 'get_queue']);
    expect(argsOf('set_aspect_ratio')).toEqual([{ aspect: '16:9' }]);
    expect([s.playerStore.volume, s.playerStore.isMuted, s.playerStore.isLooping, s.playerStore.queueIndex]).toEqual([
      33, true, true, 2,
    ]);
    // Only those five come from the status answer; the rest waits for the first event.
    expect(s.playerStore.filePath).toBe('');
    expect(s.playerStore.isPlaying).toBe(false);

    mock.emit('player:status', {
      filePath: 'rtsp://u:p@cam/live', isPlaying: true, isPaused: false, isStopped: false, timeMs: 5000,
      durationMs: 0, position: 0, rate: 1, volume: 50, isMuted: false, hasVideo: true, videoWidth: 1920,
      videoHeight: 1080, aspectRatio: '16:9', audioTracks: [], subtitleTracks: [], isLive: true, isLooping: false,
      queueIndex: null, queueLen: 0,
    });
    expect(s.playerStore.displayPath).toBe('rtsp://***@cam/live');
    expect(s.playerStore.fileName).toBe('live');
    expect(s.playerStore.formattedDuration).toBe('LIVE');
    expect(s.playerStore.formattedTime).toBe('00:00:05');

    mock.emit('player:queue', { name: 'L', source: '/l.m3u', items: [{}, {}] });
    expect(s.playerStore.hasQueue).toBe(true);

    mock.emit('player:failed', { filePath: '/music/a b.mp3', isLive: false });
    mock.emit('player:failed', { filePath: 'udp://@239.1.1.1:5004', isLive: true });
    expect(s.toastList.map((t) => t.msg)).toEqual([
      'a b.mp3 could not be played.',
      'udp://@239.1.1.1:5004 could not be played.',
    ]);

    s.playerStore.destroy();
    mock.emit('player:queue', { name: '', source: '', items: [] });
    expect(s.playerStore.hasQueue).toBe(true);
  });

  it('a failed status read is logged and init goes on', async () => {
    const s = await fresh({ get_player_status: { error: 'locked' } });
    await s.playerStore.init();
    expect(console.warn).toHaveBeenCalledWith('Failed to read volume/mute or restore the aspect:', 'locked');
    mock.emit('player://open-file', '/dropped.mp3');
    await settle();
    expect(argsOf('load_media')).toEqual([{ path: '/dropped.mp3', autoplay: true }]);
    s.playerStore.destroy();
  });

  it('loads handed-over and remote files, ignoring an empty hand-over', async () => {
    const s = await fresh();
    await s.playerStore.init();
    mock.clear();
    mock.emit('player://open-file', '');
    mock.emit('player://load', { path: '/remote.wav', autoplay: false });
    await settle();
    expect(argsOf('load_media')).toEqual([{ path: '/remote.wav', autoplay: false }]);
    s.playerStore.destroy();
  });

  it('loadFile resets the meters, sets the file ahead and records it as recent', async () => {
    const s = await fresh();
    await s.settingsStore.init();
    mock.clear();
    const done = s.playerStore.loadFile('/music/song.mp3', true);
    expect(s.playerStore.filePath).toBe('/music/song.mp3');
    expect([s.playerStore.isPlaying, s.playerStore.isStopped]).toEqual([true, false]);
    expect(await done).toBe(true);
    expect(mock.commands()).toEqual(['reset_meters', 'set_aspect_ratio', 'load_media']);
    expect(s.settingsStore.recentFiles).toEqual(['/music/song.mp3']);
  });

  it('a playlist does not set the file path; an upper-case extension counts too', async () => {
    const s = await fresh();
    expect(await s.playerStore.loadFile('/lists/SHOW.M3U', false)).toBe(true);
    expect(s.playerStore.filePath).toBe('');
    expect(s.playerStore.isStopped).toBe(true);
  });

  it.each([
    [{ kind: 'tooLarge', limitMb: 16 }, ['The playlist file is larger than 16 MB.']],
    [{ kind: 'engine' }, []],
    ['vlc exploded', []],
  ])('a load failing with %j toasts %j', async (error, toasts) => {
    const s = await fresh({ load_media: { error } });
    expect(await s.playerStore.loadFile('/a.m3u8', true)).toBe(false);
    expect([s.playerStore.isPlaying, s.playerStore.isStopped]).toEqual([false, true]);
    expect(s.toastList.map((t) => t.msg)).toEqual(toasts);
    expect(console.warn).toHaveBeenCalledWith('Failed to load media:', error);
    expect(s.settingsStore.recentFiles).toEqual([]);
  });

  it('plays a stream with the right channel pair and reports its failures', async () => {
    const s = await fresh();
    await s.playerStore.playStreamOf({ id: 'aes67:1', name: 'Studio 1', channels: 1 });
    await s.playerStore.playStreamOf({ id: 'aes67:2', name: 'Studio 2', channels: 8 });
    expect(argsOf('play_stream')).toEqual([
      { id: 'aes67:1', left: 0, right: 0 },
      { id: 'aes67:2', left: 0, right: 1 },
    ]);
    expect([s.playerStore.filePath, s.playerStore.isLive]).toEqual(['Studio 2', true]);
    mock.answer('play_stream', { error: { kind: 'unicast' } });
    expect(await s.playerStore.playStreamOf({ id: 'x', name: 'X', channels: 2 })).toBe(false);
    expect(s.toastList.at(-1)!.msg).toBe('This stream goes to a single receiver (unicast) and cannot be played here.');
    expect(s.settingsStore.recentFiles).toEqual([]);
  });

  it('jumpTo explains an entry that cannot be played', async () => {
    const s = await fresh({ queue_jump: { error: { kind: 'nothingPlayable' } } });
    await s.playerStore.jumpTo(3);
    expect(argsOf('queue_jump')).toEqual([{ index: 3 }]);
    expect(s.toastList.map((t) => t.msg)).toEqual(['This entry cannot be played.']);
    expect(console.warn).toHaveBeenCalledWith('Failed to start queue entry:', { kind: 'nothingPlayable' });
  });

  it('clamps volume, seek and position, and changes nothing when a command fails', async () => {
    const s = await fresh();
    await s.playerStore.setVolume(104.6);
    await s.playerStore.setVolume(-3);
    await s.playerStore.setVolume(41.5);
    expect(argsOf('set_volume')).toEqual([{ vol: 100 }, { vol: 0 }, { vol: 42 }]);
    await s.playerStore.seekRelative(10000);
    expect(argsOf('seek_media')).toEqual([{ timeMs: 0 }]);
    await s.playerStore.seekPos(1.7);
    await s.playerStore.seekPos(-1);
    expect(argsOf('seek_position')).toEqual([{ pos: 1 }, { pos: 0 }]);

    mock.answer('set_mute', { error: 'nope' });
    await expect(s.playerStore.toggleMute()).rejects.toBe('nope');
    expect(s.playerStore.isMuted).toBe(false);
  });

  it('averages the momentary loudness by energy over ten ticks and resets on silence', async () => {
    const s = await fresh();
    await s.playerStore.init();
    const levels = (lufs: number) =>
      mock.emit('levelmeter:levels', { l: 0.5, r: 0.5, corr: 1, lufs, lufsIntegrated: -23, sl: [0.1], sr: [0.1], stalled: false });
    levels(-20);
    await vi.advanceTimersByTimeAsync(100);
    expect(s.playerStore.displayedLufs).toBeCloseTo(-20, 6);
    levels(-30);
    await vi.advanceTimersByTimeAsync(100);
    expect(s.playerStore.displayedLufs).toBeCloseTo(10 * Math.log10((10 ** -2 + 10 ** -3) / 2), 6);
    for (let i = 0; i < 10; i++) {
      levels(-14);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(s.playerStore.lufsBuf).toHaveLength(10);
    expect(s.playerStore.displayedLufs).toBeCloseTo(-14, 6);
    levels(-120);
    await vi.advanceTimersByTimeAsync(100);
    expect(s.playerStore.displayedLufs).toBeNaN();
    expect(s.playerStore.lufsBuf).toEqual([]);
    expect(s.playerStore.integratedLufs).toBe(-23);
    expect(s.playerStore.meterElapsedMs).toBe(1300);
    mock.emit('levelmeter:reset');
    expect(s.playerStore.integratedLufs).toBeNull();
    expect(s.playerStore.meterElapsedMs).toBe(0);
    s.playerStore.destroy();
  });

  it('shows what a tick every 100 ms shows, and in silence wakes only for the next second', async () => {
    const s = await fresh();
    await s.playerStore.init();
    // What the page showed with a timer every 100 ms, step by step.
    let buf: number[] = [];
    let shown = Number.NaN;
    let resetAt = 0;
    const reference = (v: unknown) => {
      if (typeof v === 'number' && Number.isFinite(v) && v > -70) {
        buf = [...buf, v].slice(-10);
        shown = 10 * Math.log10(buf.reduce((sum, x) => sum + 10 ** (x / 10), 0) / buf.length);
      } else if (typeof v === 'number' && v <= -70) {
        buf = [];
        shown = Number.NaN;
      }
    };
    const lufsAt = (t: number): number | null => {
      if (t < 1500) return t < 700 ? -20 : -14;
      if (t < 2600) return -120;
      if (t < 2800) return null;
      if (t < 4100) return -25;
      return -120;
    };
    const t0 = Date.now();
    let last: number | null = Number.NaN;
    for (let t = 10; t <= 5000; t += 10) {
      await vi.advanceTimersByTimeAsync(10);
      if (t % 100 === 0) {
        reference(last);
        const label = `at ${t} ms`;
        if (Number.isNaN(shown)) expect(s.playerStore.displayedLufs, label).toBeNaN();
        else expect(s.playerStore.displayedLufs, label).toBeCloseTo(shown, 9);
        expect(Math.floor(s.playerStore.meterElapsedMs / 1000), label).toBe(Math.floor((t - resetAt) / 1000));
      }
      if (t === 3330) {
        s.playerStore.resetMeterDisplay();
        buf = [];
        shown = Number.NaN;
        resetAt = t;
      }
      const v = lufsAt(t);
      if (v !== last) {
        mock.emit('levelmeter:levels', { l: 0.5, r: 0.5, corr: 1, lufs: v as number, lufsIntegrated: null, sl: [], sr: [], stalled: false });
        last = v;
      }
    }
    // Four more seconds of silence: one wake-up for each second the elapsed time shows.
    const start = Date.now();
    let wakes = 0;
    while (Date.now() - start < 4000) {
      await vi.advanceTimersToNextTimerAsync();
      wakes++;
    }
    expect(wakes).toBeLessThanOrEqual(5);
    expect(Math.floor(s.playerStore.meterElapsedMs / 1000)).toBe(Math.floor((Date.now() - t0 - resetAt) / 1000));
    expect(s.playerStore.displayedLufs).toBeNaN();
    s.playerStore.destroy();
  });
});

describe('toasts', () => {
  it('shows the same error once until a success toast, and lets others vanish after their time', async () => {
    const s = await fresh();
    s.showToast('Boom', 'error');
    s.showToast('Boom', 'error');
    expect(s.toastList).toHaveLength(1);
    s.dismissToast(s.toastList[0].id);
    s.showToast('Boom', 'error');
    expect(s.toastList).toHaveLength(0);
    s.showToast('Saved', 'success');
    s.showToast('Boom', 'error');
    expect(s.toastList.map((t) => [t.id, t.msg, t.kind])).toEqual([
      [2, 'Saved', 'success'],
      [3, 'Boom', 'error'],
    ]);
    s.showToast('Note');
    await vi.advanceTimersByTimeAsync(3999);
    expect(s.toastList).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.toastList.map((t) => t.msg)).toEqual(['Boom']);
    s.dismissToast(999);
    expect(s.toastList).toHaveLength(1);
  });
});

describe('artwork and track info', () => {
  /** The player store, listening, and a status event that moves it to another file or state. */
  async function listening(s: Awaited<ReturnType<typeof fresh>>) {
    await s.playerStore.init();
    const base = {
      filePath: '', isPlaying: true, isPaused: false, isStopped: false, timeMs: 0, durationMs: 0, position: 0, rate: 1,
      volume: 80, isMuted: false, hasVideo: false, videoWidth: 0, videoHeight: 0, aspectRatio: 'auto', audioTracks: [],
      subtitleTracks: [], isLive: false, isLooping: false, queueIndex: null, queueLen: 0,
    };
    let now = base;
    return (over: Partial<typeof base>) => {
      now = { ...now, ...over };
      mock.emit('player:status', now);
      flushSync();
    };
  }
  const picture = (source: string) => ({ value: { source, mime: 'image/png', width: 300, height: 300, data: 'iVBO' } });

  it('asks offline first, online after 800 ms only when allowed, and shows the answer', async () => {
    let online = 0;
    const s = await fresh({
      get_artwork: (args) => (args.online ? (online++, picture('apple')) : { value: null }),
    });
    s.settingsStore.change({ artworkOnline: true });
    const to = await listening(s);
    const stop = s.startArtworkEffect();
    to({ filePath: '/m/song.mp3' });
    await settle();
    expect(argsOf('get_artwork')).toEqual([{ path: '/m/song.mp3', online: false }]);
    await vi.advanceTimersByTimeAsync(800);
    expect(argsOf('get_artwork')).toEqual([
      { path: '/m/song.mp3', online: false },
      { path: '/m/song.mp3', online: true },
    ]);
    expect(s.artworkState.shown?.url).toBe('data:image/png;base64,iVBO');

    // Turning online lookups off drops a picture found online at once.
    s.settingsStore.change({ artworkOnline: false });
    flushSync();
    expect(s.artworkState.image).toBeNull();
    expect(online).toBe(1);
    stop();
  });

  it('makes no online request when the player reports video within 800 ms, nor for addresses', async () => {
    const s = await fresh();
    s.settingsStore.change({ artworkOnline: true });
    const to = await listening(s);
    const stop = s.startArtworkEffect();
    to({ filePath: '/v/film.mkv' });
    await settle();
    to({ hasVideo: true });
    await vi.advanceTimersByTimeAsync(1000);
    to({ filePath: 'http://radio/stream' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(argsOf('get_artwork')).toEqual([{ path: '/v/film.mkv', online: false }]);
    stop();
  });

  it('keeps the newest file: an older answer arriving late changes nothing', async () => {
    const s = await fresh({
      get_artwork: (args) => (args.path === '/slow.mp3' ? { delayMs: 500, ...picture('embedded') } : { value: null }),
    });
    const to = await listening(s);
    const stop = s.startArtworkEffect();
    to({ filePath: '/slow.mp3' });
    to({ filePath: '/fast.mp3' });
    await vi.advanceTimersByTimeAsync(600);
    expect(s.artworkState.image).toBeNull();
    stop();
  });

  it('hides the title for at most 600 ms, then shows the file name until the tags arrive', async () => {
    const s = await fresh({ get_track_info: { delayMs: 1000, value: { title: 'Song', artist: 'Band' } } });
    const to = await listening(s);
    const stop = s.startTrackInfoEffect();
    to({ filePath: '/m/01 track.flac' });
    expect(s.trackInfoState.lines.pending).toBe(true);
    await vi.advanceTimersByTimeAsync(600);
    expect(s.trackInfoState.lines).toEqual({ first: '01 track.flac', second: null, pending: false });
    await vi.advanceTimersByTimeAsync(400);
    expect(s.trackInfoState.lines).toEqual({ first: 'Song', second: 'Band', pending: false });
    stop();
  });
});

describe('update', () => {
  const available = {
    value: { updateAvailable: true, currentVersion: '35.1009', latestVersion: '35.1101', installerUrl: 'https://u/i', sha256: 'ab' },
  };

  it('a silent check only sets the state; a verbose one that finds an update downloads at once', async () => {
    const s = await fresh({ check_update: available, run_update: { hang: true } });
    await s.silentUpdateCheck();
    expect(s.updateState).toMatchObject({ state: 'available', latest: '35.1101', url: 'https://u/i' });
    expect(s.toastList).toHaveLength(0);
    void s.runUpdateCheck(true);
    await settle();
    expect(s.updateState.state).toBe('downloading');
    expect(argsOf('run_update')).toEqual([{ url: 'https://u/i', sha256: 'ab' }]);
    expect(s.toastList.map((t) => t.msg)).toEqual(['Downloading…']);
    await s.runUpdateCheck(true);
    expect(argsOf('check_update')).toHaveLength(2);
  });

  it('reports an up-to-date result and a failure in verbose mode', async () => {
    const s = await fresh();
    await s.runUpdateCheck(true);
    expect(s.updateState.state).toBe('current');
    expect(s.toastList.map((t) => [t.msg, t.kind])).toEqual([['Application is up to date', 'success']]);
    mock.answer('check_update', { error: 'could not fetch update manifest from: https://x' });
    await s.runUpdateCheck(true);
    expect(s.updateState).toMatchObject({ state: 'error', error: 'could not fetch update manifest from: https://x' });
    expect(s.toastList.at(-1)!.msg).toBe('Check failed');
  });

  it('a finished download stops claiming "Downloading…": the installer is ready, a check may follow', async () => {
    const s = await fresh({ check_update: available, run_update: { value: null } });
    await s.runUpdateCheck(true);
    expect(s.updateState.state).toBe('downloaded');
    expect(s.toastList.map((t) => [t.msg, t.kind])).toEqual([
      ['Downloading…', 'info'],
      ['The installer is saved as sorvanta_player_update in the temporary folder. Install it, then restart the player.', 'success'],
    ]);
    expect(argsOf('run_update')).toHaveLength(1);
    // A second download does not start from here; a check can.
    await s.downloadUpdate();
    expect(argsOf('run_update')).toHaveLength(1);
    await s.runUpdateCheck(false);
    expect(argsOf('check_update')).toHaveLength(2);
  });

  it('a failed download returns to "available"', async () => {
    const s = await fresh({ check_update: available, run_update: { error: 'sha256 mismatch' } });
    await s.runUpdateCheck(true);
    expect(s.updateState.state).toBe('available');
    expect(s.toastList.at(-1)!.msg).toBe('Update failed');
    expect(console.warn).toHaveBeenCalledWith('update download failed', 'sha256 mismatch');
  });
});

describe('full screen and dialogs', () => {
  it('stores the state read back and keeps the flag when the change fails', async () => {
    const s = await fresh();
    await s.flipFullscreen();
    expect(s.fullscreenState.fullscreen).toBe(true);
    mock.answer('set_fullscreen', { error: 'no window manager' });
    await s.flipFullscreen();
    expect(s.fullscreenState.fullscreen).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('full screen change failed', 'no window manager');
    mock.setFullscreen(false);
    const unlisten = await s.watchFullscreen();
    mock.emit('app:fullscreen', true);
    await settle();
    expect(s.fullscreenState.fullscreen).toBe(false);
    unlisten();
  });

  it('opening Credits, the licence or History closes About; pop-ups count for the video only', async () => {
    const s = await fresh();
    s.openPanel('about');
    s.openPanel('credits');
    expect([s.panelState.about.open, s.panelState.credits.open]).toEqual([false, true]);
    s.closePanel('credits');
    expect(s.anyPanelOpen()).toBe(false);
    s.setPopupOpen('transport', true);
    expect([s.anyPanelOpen(), s.anyDialogOpen()]).toEqual([true, false]);
  });
});

describe('shortcuts', () => {
  const key = (code: string, target: EventTarget = window) => {
    const event = new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it('are blocked by any of the ten dialogs but not by a bar pop-up', async () => {
    const s = await fresh();
    const { handleShortcut } = await import('../../src/lib/shortcuts');
    window.addEventListener('keydown', handleShortcut);
    try {
      for (const name of s.dialogNames) {
        s.openPanel(name);
        expect(key('KeyS'), name).toBe(false);
        s.closePanel(name);
      }
      await settle();
      expect(argsOf('stop_media')).toHaveLength(0);
      s.setPopupOpen('topbar', true);
      s.setPopupOpen('transport', true);
      expect(key('KeyS')).toBe(true);
      await settle();
      expect(argsOf('stop_media')).toHaveLength(1);

      const editable = document.createElement('div');
      editable.contentEditable = 'true';
      document.body.append(editable);
      Object.defineProperty(editable, 'isContentEditable', { value: true });
      expect(key('KeyM', editable)).toBe(false);
      editable.remove();
    } finally {
      window.removeEventListener('keydown', handleShortcut);
    }
  });
});
