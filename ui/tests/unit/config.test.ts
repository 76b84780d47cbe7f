import { describe, expect, it } from 'vitest';
import {
  channelPairs,
  hostOptions,
  isMacUserAgent,
  isWindowsUserAgent,
  parsePort,
  readChoice,
  readRemoteAnswers,
  readStatus,
  remoteBadge,
  sampleRateLabel,
  sampleRates,
  selectedDevice,
  settingErrorText,
  splitLines,
} from '../../src/lib/config';
import { outputDevice as device } from '../support/devices.js';

describe('device choice', () => {
  const a = device('a');
  const b = device('b', { default: true });
  const c = device('c');
  it.each([
    ['the stored device when listed', [a, b, c], 'c', 'c'],
    ['the default device when the stored one is gone', [a, b, c], 'gone', 'b'],
    ['the default device when nothing is stored', [a, b], '', 'b'],
    ['the first device without a default', [a, c], 'gone', 'a'],
    ['none from an empty list', [], 'a', undefined],
  ])('%s', (_, list, stored, expected) => {
    expect(selectedDevice(list, stored)?.id).toBe(expected);
  });
});

describe('channel pairs', () => {
  it.each([
    [8, ['1 & 2', '3 & 4', '5 & 6', '7 & 8']],
    [2, ['1 & 2']],
    [1, ['1 & 2']],
    [5, ['1 & 2', '3 & 4']],
    [0, ['1 & 2']],
  ])('%i channels give %j', (channels, expected) => {
    const pairs = channelPairs(device('x', { channelCount: channels }));
    expect(pairs.map((p) => `${p.a} & ${p.b}`)).toEqual(expected);
    expect(pairs.map((p) => p.value)).toEqual(expected.map((_, i) => i));
  });

  it('gives one pair without a device', () => {
    expect(channelPairs(undefined)).toEqual([{ value: 0, a: 1, b: 2 }]);
  });
});

describe('sample rates', () => {
  it.each([
    ['the device list', device('x', { supportedSampleRates: [44100] }), [44100]],
    ['four rates for a device without any', device('x', { supportedSampleRates: [] }), [44100, 48000, 96000, 192000]],
    ['four rates without a device', undefined, [44100, 48000, 96000, 192000]],
  ])('%s', (_, d, expected) => {
    expect(sampleRates(d)).toEqual(expected);
  });

  it.each([
    ['en', 48000, /^48,000 Hz \(broadcast standard\)$/],
    ['en', 192000, /^192,000 Hz$/],
    // German takes the Swiss grouping, an apostrophe.
    ['de', 48000, /^48['’]000 Hz \(Rundfunkstandard\)$/],
    ['fr', 96000, /^96[\s\u202f]000 Hz$/],
    ['nl', 44100, /^44\.100 Hz$/],
  ] as const)('%s writes %i as %s', async (locale, rate, expected) => {
    const i18n = await import('../../src/lib/i18n.svelte');
    i18n.setLocale(locale);
    try {
      expect(sampleRateLabel(rate, locale)).toMatch(expected);
    } finally {
      i18n.setLocale('en');
    }
  });
});

describe('fields', () => {
  it.each([
    ['9266', 9266],
    ['1', 1],
    ['65535', 65535],
    [' 8000 ', 8000],
    ['0', null],
    ['65536', null],
    ['12.5', null],
    ['', null],
    ['  ', null],
    ['-1', null],
    ['1e3', 1000],
    ['abc', null],
  ])('port %j reads as %j', (value, expected) => {
    expect(parsePort(value)).toBe(expected);
  });

  it.each([
    ['', []],
    ['a\nb', ['a', 'b']],
    ['  192.168.1.*  \r\n\r\n\n 10.0.0.? \n', ['192.168.1.*', '10.0.0.?']],
    ['\n \t \n', []],
    ['one line', ['one line']],
  ])('lines of %j', (text, expected) => {
    expect(splitLines(text)).toEqual(expected);
  });

  it.each([
    ['2', 0, 2],
    ['10', 0, 10],
    ['x', 0, 0],
    ['', 48000, 48000],
    ['96000', 48000, 96000],
  ])('choice %j with fallback %i reads as %i', (value, fallback, expected) => {
    expect(readChoice(value, fallback)).toBe(expected);
  });
});

describe('remote settings', () => {
  it.each([
    [{ kind: 'rule', entry: 'studio-pc' }, 'Not an address: studio-pc'],
    [{ kind: 'target', entry: 'desk' }, 'Not host:port: desk'],
    [{ kind: 'port' }, 'The port must be between 1 and 65535.'],
    [{ kind: 'save', message: 'disk full' }, 'The setting could not be saved: disk full'],
    ['Command set_osc_settings not found', 'The setting could not be saved: Command set_osc_settings not found'],
    [{ kind: 'odd', code: 3 }, 'The setting could not be saved: {"kind":"odd","code":3}'],
  ])('%j reads %j', (error, expected) => {
    expect(settingErrorText(error)).toBe(expected);
  });

  it.each([
    [false, { running: true, error: null }, 'neutral', 'config.remoteOff'],
    [false, { running: false, error: 'busy' }, 'neutral', 'config.remoteOff'],
    [true, { running: true, error: null }, 'ok', 'config.remoteRunning'],
    [true, { running: false, error: 'Address already in use' }, 'err', 'config.remoteFailed'],
  ])('enabled %s and %j show a %s badge', (enabled, status, kind, textKey) => {
    expect(remoteBadge(enabled, status)).toEqual({ kind, textKey });
  });

  const osc = { enabled: true, port: 9266, targets: ['10.0.0.5:9000'] };
  const ws = { enabled: false, port: 9266, token: 's3cret' };
  const up = { running: true, error: null };

  it('reads the five answers into copies', () => {
    const reading = readRemoteAnswers({ allow: ['10.0.0.*'] }, osc, { ...ws, extra: 1 }, up, { running: false, error: 'x' });
    expect(reading).toEqual({
      allow: ['10.0.0.*'],
      record: { osc, ws },
      oscStatus: up,
      wsStatus: { running: false, error: 'x' },
    });
    expect(reading.record.osc.targets).not.toBe(osc.targets);
  });

  it.each([
    ['an allow list that is no list', [{ allow: 'x' }, osc, ws, up, up]],
    ['OSC settings without targets', [{ allow: [] }, { enabled: true, port: 1 }, ws, up, up]],
    ['a port out of range', [{ allow: [] }, osc, { ...ws, port: 70000 }, up, up]],
    ['a status without running', [{ allow: [] }, osc, ws, {}, up]],
    ['null', [null, osc, ws, up, up]],
  ])('refuses %s', (_, answers) => {
    expect(() => readRemoteAnswers(...(answers as Parameters<typeof readRemoteAnswers>))).toThrow();
  });

  it('never names the token when the Control API settings are malformed', () => {
    expect(() => readRemoteAnswers({ allow: [] }, osc, { enabled: 'yes', port: 1, token: 's3cret' }, up, up)).toThrow(
      /^(?!.*s3cret)/,
    );
  });

  it('reads a malformed status answer as not running', () => {
    expect(readStatus({ running: true, error: null, more: 1 })).toEqual({ running: true, error: null });
    expect(readStatus(null)).toEqual({ running: false, error: null });
  });
});

describe('audio hosts', () => {
  // ASIO exists only on Windows; macOS names its system host Core Audio.
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', ['config.hostCoreAudio']],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', ['config.hostWasapi']],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', ['config.hostWasapi', 'config.hostAsio']],
  ])('%s', (ua, labels) => {
    const options = hostOptions(isMacUserAgent(ua), isWindowsUserAgent(ua));
    expect(options.map((o) => o.labelKey)).toEqual(labels);
    expect(options[0].value).toBe('wasapi');
  });
});
