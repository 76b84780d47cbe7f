import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { argsOf, calls, commandNames, sharedBrowser, splashGone, waitFor } from './harness.mjs';

const env = sharedBrowser();

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const clear = (page) => page.evaluate(() => window.__mock.clear());

const stream = (id, over = {}) => ({
  id, protocol: 'aes67', name: id, source: '10.0.0.1', destination: '239.69.1.1', port: 5004, nic: 'eth0', channels: 2,
  sampleRate: 48000, codec: 'L24 (AES67)', lastSeenMs: 0, sdp: '', detail: [], redundant: false, txChannels: [],
  rxChannels: 0, rxChannelList: [], ...over,
});

const NICS = [{ name: 'eth0', ip: '10.0.0.100' }, { name: 'eth1', ip: '10.1.0.100' }];

const playingVideo = {
  filePath: '/v/film.mkv', isPlaying: true, isPaused: false, isStopped: false, timeMs: 1000, durationMs: 60000,
  position: 0.02, rate: 1, volume: 80, isMuted: false, hasVideo: true, videoWidth: 1920, videoHeight: 1080,
  aspectRatio: 'auto', audioTracks: [], subtitleTracks: [], isLive: false, isLooping: false, queueIndex: null, queueLen: 1,
};

/** The page with the interfaces NICS, `lists` as the back end's lists by protocol, and the ids in `refused` failing to play with that error. */
async function started({ answers = {}, settings = {}, lists = {}, refused = {} } = {}) {
  const session = await env.open({
    answers: {
      load_settings: { value: settings },
      stream_mdns_available: { value: true },
      stream_nics: { value: NICS },
      ...answers,
    },
  });
  await splashGone(session.page);
  await session.page.evaluate(
    ([lists, refused]) => {
      window.__mock.answer('stream_list', (args) => ({ value: lists[args.protocol] ?? [] }));
      window.__mock.answer('play_stream', (args) => (refused[args.id] ? { error: refused[args.id] } : { value: null }));
    },
    [lists, refused],
  );
  return session;
}

const drawer = (page) => page.getByRole('dialog', { name: 'Network Streams' });

async function openDrawer(page) {
  await page.getByRole('button', { name: 'Network Streams' }).click();
  await drawer(page).waitFor();
  await page.waitForTimeout(260);
}

const rowNames = (page) => drawer(page).locator('.row .name').allTextContents();
const tabTexts = (page) =>
  drawer(page)
    .getByRole('tab')
    .evaluateAll((tabs) => tabs.map((t) => `${t.children[0].textContent} ${t.children[1].textContent}`));
const head = (page) => drawer(page).locator('.head .count').textContent();

describe('stream drawer', () => {
  it('opens from the Stream button and closes with Escape, giving back the shortcuts and the video', async () => {
    const { page, context } = await started();
    await emit(page, 'player:status', playingVideo);
    await waitFor(async () => (await argsOf(page, 'update_video_bounds')).at(-1)?.visible === true);
    await openDrawer(page);
    // The drawer hides the native video and holds the shortcuts.
    await waitFor(async () => (await argsOf(page, 'update_video_bounds')).at(-1)?.visible === false);
    await clear(page);
    await page.keyboard.press('KeyM');
    await page.waitForTimeout(80);
    assert.ok(!(await commandNames(page)).includes('set_mute'));
    // It lies against the left edge.
    const box = await drawer(page).boundingBox();
    assert.equal(Math.round(box.x), 0);
    assert.equal(Math.round(box.width), 380);

    await page.keyboard.press('Escape');
    await drawer(page).waitFor({ state: 'detached', timeout: 3000 });
    await waitFor(async () => (await argsOf(page, 'update_video_bounds')).at(-1)?.visible === true);
    await clear(page);
    await page.keyboard.press('KeyM');
    await waitFor(async () => (await commandNames(page)).includes('set_mute'));
    await context.close();
  });

  it('starts discovery on the first opening only, in order, and lists what the events bring', async () => {
    const lists = { aes67: [stream('aes67:b', { name: 'Studio B' })], dante: [stream('dante:1', { protocol: 'dante' })] };
    const { page, context } = await started({ lists });
    await clear(page);
    await openDrawer(page);
    await waitFor(async () => (await commandNames(page)).filter((c) => c === 'stream_list').length === 4);
    const sent = (await commandNames(page)).filter((c) => c.startsWith('stream_'));
    assert.deepEqual(sent.slice(0, 3), ['stream_mdns_available', 'stream_nics', 'stream_discovery_start']);
    assert.deepEqual((await argsOf(page, 'stream_list')).map((a) => a.protocol).sort(), ['aes67', 'dante', 'livewire', 'ravenna']);
    assert.deepEqual(await rowNames(page), ['Studio B']);
    assert.deepEqual(await tabTexts(page), ['AES67 (SAP) 1', 'mDNS 1', 'Livewire 0']);

    // The events replace the lists, also while the drawer is closed.
    await page.keyboard.press('Escape');
    await emit(page, 'ip:streams', [
      stream('aes67:a', { name: 'Studio 2' }),
      stream('aes67:c', { name: 'Continuity', source: '10.0.0.2' }),
      stream('aes67:x', { name: 'Other NIC', nic: 'eth1' }),
      stream('livewire-dst:1', { protocol: 'livewire' }),
      stream('dante:0', { protocol: 'dante', channels: 0 }),
    ]);
    await emit(page, 'ip:duplicates', ['aes67:a', 'aes67:c']);
    await clear(page);
    await openDrawer(page);
    assert.deepEqual((await commandNames(page)).filter((c) => c.startsWith('stream_')), []);
    assert.deepEqual(await rowNames(page), ['Continuity', 'Studio 2']);
    assert.deepEqual(await tabTexts(page), ['AES67 (SAP) 2', 'mDNS 0', 'Livewire 0']);
    assert.equal((await drawer(page).locator('.dup-button').textContent()).trim(), '2 Duplicates');

    // The filter narrows the list, not the tab counts.
    await drawer(page).getByRole('textbox', { name: 'Filter Transmitters' }).fill('studio');
    assert.deepEqual(await rowNames(page), ['Studio 2']);
    assert.equal((await head(page)).trim(), '1 Stream');
    assert.deepEqual(await tabTexts(page), ['AES67 (SAP) 2', 'mDNS 0', 'Livewire 0']);
    await drawer(page).getByRole('textbox', { name: 'Filter Transmitters' }).fill('');

    // The duplicates button moves the selection through the duplicates in list order.
    const selected = () => drawer(page).locator('.row.selected .name').allTextContents();
    for (const expected of [['Continuity'], ['Studio 2'], ['Continuity']]) {
      await drawer(page).locator('.dup-button').click();
      assert.deepEqual(await selected(), expected);
    }

    // Another interface shows its own streams; the choice is saved.
    await drawer(page).getByRole('combobox', { name: 'Network interface' }).selectOption('eth1');
    assert.deepEqual(await rowNames(page), ['Other NIC']);
    await waitFor(async () => (await argsOf(page, 'save_settings')).some((a) => a.settings.streamNic === 'eth1'));
    await context.close();
  });

  it('groups by sender in mode IP and shows the destination in mode Stream', async () => {
    const lists = {
      aes67: [
        stream('aes67:1', { name: 'A', source: '10.0.0.10', destination: '239.1.1.3' }),
        stream('aes67:2', { name: 'B', source: '10.0.0.2', destination: '239.1.1.2' }),
        stream('aes67:3', { name: 'C', source: '', destination: '239.1.1.1' }),
      ],
    };
    const { page, context } = await started({ lists });
    await openDrawer(page);
    const addresses = () => drawer(page).locator('.row .address').allTextContents();
    assert.deepEqual(await addresses(), ['10.0.0.10', '10.0.0.2']);
    await drawer(page).getByRole('button', { name: 'IP' }).click();
    assert.deepEqual(await drawer(page).locator('.group-ip').allTextContents(), ['10.0.0.2', '10.0.0.10', '—']);
    await drawer(page).locator('.group-head').first().click();
    assert.equal(await drawer(page).locator('.group-head').first().getAttribute('aria-expanded'), 'false');
    assert.deepEqual(await rowNames(page), ['A', 'C']);
    await drawer(page).getByRole('button', { name: 'Stream', exact: true }).click();
    assert.deepEqual(await rowNames(page), ['C', 'B', 'A']);
    assert.deepEqual(await addresses(), ['239.1.1.1', '239.1.1.2', '239.1.1.3']);
    await waitFor(async () => (await argsOf(page, 'save_settings')).some((a) => a.settings.streamSort === 'stream'));
    await context.close();
  });

  it('plays a clicked row and closes; a stream that cannot play stays selected with its reason', async () => {
    const lists = { aes67: [stream('aes67:ok', { name: 'Good' }), stream('aes67:uni', { name: 'Unicast', channels: 1 })] };
    const { page, context } = await started({ lists, refused: { 'aes67:uni': { kind: 'unicast' } } });
    await openDrawer(page);
    await drawer(page).locator('.row', { hasText: 'Unicast' }).click();
    await page.getByText('This stream goes to a single receiver (unicast) and cannot be played here.').waitFor();
    assert.deepEqual(await drawer(page).locator('.row.selected .name').allTextContents(), ['Unicast']);
    assert.deepEqual((await argsOf(page, 'play_stream')).at(-1), { id: 'aes67:uni', left: 0, right: 0 });

    await drawer(page).locator('.row', { hasText: 'Good' }).click();
    await drawer(page).waitFor({ state: 'detached', timeout: 3000 });
    assert.deepEqual((await argsOf(page, 'play_stream')).at(-1), { id: 'aes67:ok', left: 0, right: 1 });
    await context.close();
  });

  it('refuses a typed text that is no address and plays one that is', async () => {
    const { page, context } = await started();
    await openDrawer(page);
    const field = drawer(page).getByRole('textbox', { name: 'Stream URL' });
    await field.fill('239.1.1.1:5004');
    await field.press('Enter');
    await drawer(page).getByRole('alert').waitFor();
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.deepEqual(await argsOf(page, 'load_media'), []);
    await field.fill('udp://@239.1.1.1:5004');
    assert.equal(await drawer(page).getByRole('alert').count(), 0);
    await drawer(page).getByRole('button', { name: 'Play this address' }).click();
    await drawer(page).waitFor({ state: 'detached', timeout: 3000 });
    assert.deepEqual((await argsOf(page, 'load_media')).at(-1), { path: 'udp://@239.1.1.1:5004', autoplay: true });
    await context.close();
  });

  it('without mDNS shows the notice, drops the tab and falls back from stored choices', async () => {
    const { page, context } = await started({
      answers: { stream_mdns_available: { error: 'no' } },
      settings: { streamTab: 'mdns', streamNic: 'gone0', streamSort: 'bogus' },
    });
    await openDrawer(page);
    await drawer(page).getByRole('status').filter({ hasText: 'mDNS discovery unavailable (port 5353 in use)' }).waitFor();
    assert.deepEqual(await tabTexts(page), ['AES67 (SAP) 0', 'Livewire 0']);
    assert.equal(await drawer(page).getByRole('combobox', { name: 'Network interface' }).inputValue(), 'eth0');
    assert.equal((await drawer(page).locator('.empty').textContent()).trim(), 'No streams found.');
    await waitFor(async () =>
      (await argsOf(page, 'save_settings')).some(
        (a) => a.settings.streamTab === 'sap' && a.settings.streamNic === 'eth0' && a.settings.streamSort === 'name',
      ),
    );
    assert.ok((await calls(page)).every((c) => c.cmd !== 'stream_probe_local_network'));
    await context.close();
  });
});
