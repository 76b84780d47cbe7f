import { describe, expect, it } from 'vitest';
import { durationText, entryName, isPlaylistName } from '../../src/lib/playlist';

describe('media drawer row texts', () => {
  it.each([
    ['udp://@239.1.1.1:5004', 'udp://@239.1.1.1:5004'],
    ['RTP://@239.1.1.2:5004', 'RTP://@239.1.1.2:5004'],
    ['/Volumes/Media/clip.mp4', 'clip.mp4'],
    ['C:\\Media\\Jingles\\intro.wav', 'intro.wav'],
    ['C:\\Media/mixed\\sep.flac', 'sep.flac'],
    ['https://radio.example/live/', 'https://radio.example/live/'],
    ['https://radio.example/live/stream.m3u8', 'stream.m3u8'],
    ['clip.mp4', 'clip.mp4'],
    ['', ''],
  ])('recent entry %j is named %j', (entry, name) => {
    expect(entryName(entry)).toBe(name);
  });

  it.each([
    ['/lists/show.m3u', true],
    ['/lists/SHOW.M3U8', true],
    ['  /lists/show.m3u8  ', true],
    ['/lists/show.m3u8.bak', false],
    ['/media/clip.mp4', false],
    ['https://cdn.example/master.m3u8', true],
  ])('%j is a playlist name: %s', (entry, playlist) => {
    expect(isPlaylistName(entry)).toBe(playlist);
  });

  it.each([
    [95.4, '1:35'],
    [3725, '1:02:05'],
    [0.4, '0:00'],
    [59.5, '1:00'],
    [3599.6, '1:00:00'],
    [600, '10:00'],
    [36000, '10:00:00'],
    [null, null],
    [0, null],
    [-3, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
  ])('a duration of %s seconds shows %j', (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });
});
