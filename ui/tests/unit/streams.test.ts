import { describe, expect, it } from 'vitest';
import type { StreamInfo } from '../../src/lib/contract';
import {
  compareAddress,
  groupByDevice,
  ipv4Number,
  isShownStream,
  looksLikeUrl,
  rateText,
  sortStreams,
  type StreamView,
} from '../../src/lib/streams';

const s = (over: Partial<StreamInfo>): StreamInfo => ({
  id: 'aes67:x', protocol: 'aes67', name: 'x', source: '', destination: '', port: 0, nic: 'eth0', channels: 2,
  sampleRate: 48000, codec: 'L24 (AES67)', lastSeenMs: 0, sdp: '', detail: [], redundant: false, txChannels: [],
  rxChannels: 0, rxChannelList: [], ...over,
});
const ids = (list: readonly StreamView[]) => list.map((x) => x.id);
const none = { livewire: [], dante: [] };

describe('stream drawer lists', () => {
  it.each([
    [s({ protocol: 'aes67' }), true],
    [s({ protocol: 'ravenna', channels: 0 }), true],
    [s({ protocol: 'dante', channels: 0 }), false],
    [s({ protocol: 'dante', channels: 1 }), true],
    [s({ protocol: 'livewire', id: 'livewire-dst:10.0.0.1:1' }), false],
    [s({ protocol: 'livewire', id: 'livewire:1' }), true],
    [s({ protocol: 'other' as never }), false],
  ])('%j listed: %s', (stream, shown) => {
    expect(isShownStream(stream)).toBe(shown);
  });

  it.each([
    ['10.0.0.2', 0x0a000002],
    ['255.255.255.255', 0xffffffff],
    ['256.0.0.1', null],
    ['10.0.0', null],
    ['10.0.0.1 ', null],
    ['0010.0.0.1', null],
    ['host.example', null],
  ])('ipv4Number(%j) = %j', (text, n) => {
    expect(ipv4Number(text)).toBe(n);
  });

  it('orders addresses by number, then names, and empty ones last', () => {
    const list = ['', 'studio.local', '10.0.0.10', '10.0.0.2', 'a'];
    expect([...list].sort(compareAddress)).toEqual(['10.0.0.2', '10.0.0.10', 'a', 'studio.local', '']);
  });

  it('sorts by destination, then the lower port, the name and the id', () => {
    const list = [
      s({ id: 'b', name: 'B', destination: '239.69.1.1', port: 5006 }),
      s({ id: 'a', name: 'A', destination: '239.69.1.1', port: 5004 }),
      s({ id: 'd', name: 'Same', destination: '239.69.1.1', port: 5004 }),
      s({ id: 'c', name: 'Same', destination: '239.69.1.1', port: 5004 }),
      s({ id: 'e', name: 'E', destination: '' }),
      s({ id: 'f', name: 'F', destination: '239.2.0.1', port: 9 }),
    ];
    expect(ids(sortStreams(list, 'stream'))).toEqual(['f', 'a', 'c', 'd', 'b', 'e']);
    // Mode "name" keeps the order it was given (already sorted by name).
    expect(ids(sortStreams(list, 'name'))).toEqual(ids(list));
  });

  it('groups by sender in address order, the sender without address last', () => {
    const list = sortStreams(
      [s({ id: '1', source: '10.0.0.10' }), s({ id: '2', source: '10.0.0.2' }), s({ id: '3', source: '' }),
        s({ id: '4', source: '10.0.0.2', nic: 'eth1' })],
      'ip',
    );
    expect(groupByDevice(list, none).map((g) => [g.ip, ids(g.items)])).toEqual([
      ['10.0.0.2', ['2']],
      ['10.0.0.2', ['4']],
      ['10.0.0.10', ['1']],
      ['', ['3']],
    ]);
  });

  it('names a sender group by its Livewire terminal, else its Dante device, never by its address', () => {
    const held = {
      livewire: [
        s({ id: 'livewire-dst:1', protocol: 'livewire', source: '10.0.0.5', detail: [['Terminal', 'Studio 3 Console']] }),
        s({ id: 'livewire:2', protocol: 'livewire', source: '10.0.0.7', detail: [['Terminal', 'Node 10.0.0.7']] }),
      ],
      dante: [
        s({ id: 'dante:a', protocol: 'dante', source: '10.0.0.7', name: 'Stagebox' }),
        s({ id: 'dante:b', protocol: 'dante', source: '10.0.0.9', name: 'Mic Pre' }),
      ],
    };
    const groups = groupByDevice(
      [s({ id: 'x', source: '10.0.0.5' }), s({ id: 'y', source: '10.0.0.7' }), s({ id: 'z', source: '10.0.0.9', name: 'Mic Pre' })],
      held,
    );
    // The one stream of 10.0.0.9 carries the device's name: the group name would only repeat it.
    expect(groups.map((g) => g.name)).toEqual(['Studio 3 Console', 'Stagebox', '']);
  });

  it.each([
    ['udp://@239.1.1.1:5004', true],
    ['  RTSP://cam.example/live ', true],
    ['http://x', true],
    ['239.1.1.1:5004', false],
    ['udp:// 239.1.1.1', false],
    ['1udp://x', false],
    ['', false],
  ])('looksLikeUrl(%j) = %s', (text, ok) => {
    expect(looksLikeUrl(text)).toBe(ok);
  });

  it.each([
    [48000, '48 kHz'],
    [44100, '44.1 kHz'],
    [0, null],
  ])('rate %d reads %j', (rate, text) => {
    expect(rateText(rate)).toBe(text);
  });
});
