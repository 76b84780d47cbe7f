import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { argsOf, calls, sharedBrowser, splashGone, waitFor } from './harness.mjs';

const env = sharedBrowser();

const status = (over = {}) => ({
  filePath: '', isPlaying: true, isPaused: false, isStopped: false, timeMs: 1000, durationMs: 60000, position: 0.02,
  rate: 1, volume: 80, isMuted: false, hasVideo: false, videoWidth: 0, videoHeight: 0, aspectRatio: 'auto',
  audioTracks: [], subtitleTracks: [], isLive: false, isLooping: false, queueIndex: null, queueLen: 0, ...over,
});

const item = (i, over = {}) => ({
  title: `Entry ${i + 1}`, location: `/media/show/entry-${i + 1}.wav`, duration: 60 + i, unavailable: false, ...over,
});
const queueOf = (n, over = {}) => ({
  name: 'Morning Show', source: '/media/show/morning.m3u8', items: Array.from({ length: n }, (_, i) => item(i)), ...over,
});

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const clear = (page) => page.evaluate(() => window.__mock.clear());

/** Starts the page with the given recent list, queue and current index. */
async function started({ recent = [], queue = queueOf(0), queueIndex = null, settings = {}, answers = {}, viewport } = {}) {
  const session = await env.open({
    viewport,
    answers: {
      load_settings: { value: { recentFiles: recent, ...settings } },
      get_queue: { value: queue },
      get_player_status: { value: status({ queueIndex, queueLen: queue.items.length, isPlaying: false, isStopped: true }) },
      ...answers,
    },
  });
  await splashGone(session.page);
  return session;
}

const drawer = (page) => page.getByRole('dialog', { name: 'Media' });

async function openDrawer(page) {
  await page.getByRole('button', { name: 'Recent Media' }).click();
  await drawer(page).waitFor();
  // The panel slides in over 220 ms; positions are final after that.
  await page.waitForTimeout(260);
}

async function closed(page) {
  await drawer(page).waitFor({ state: 'detached', timeout: 3000 });
}

const selectedTab = (page) => drawer(page).locator('[role=tab][aria-selected=true]').textContent();

/** The number of the row marked current and whether it lies whole inside the scrolling content. */
const currentRow = (page) =>
  page.evaluate(() => {
    const row = document.querySelector('[role=dialog] [aria-current="true"]');
    if (!row) return null;
    const box = row.closest('.content').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return {
      number: row.querySelector('.number').textContent,
      inView: r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5,
    };
  });

const rowTexts = (page) =>
  drawer(page)
    .locator('.row')
    .evaluateAll((rows) =>
      rows.map((r) => ({
        number: r.querySelector('.number')?.textContent ?? null,
        name: r.querySelector('.name').textContent,
        location: r.querySelector('.location').textContent.trim(),
        duration: r.querySelector('.duration')?.textContent ?? null,
        title: r.getAttribute('title'),
        opacity: getComputedStyle(r).opacity,
      })),
    );

describe('media drawer: which tab opens', () => {
  it('a loaded playlist opens on its tab with the current entry in view; otherwise Recent', async () => {
    const cases = [
      { label: 'a long playlist', queue: queueOf(80), queueIndex: 63, tab: 'Playlist', current: '64' },
      { label: 'a one-item queue', queue: queueOf(1), queueIndex: 0, tab: 'Playlist', current: '1' },
      { label: 'no playlist', queue: queueOf(0), queueIndex: null, tab: 'Recent', current: null },
    ];
    for (const c of cases) {
      const { page, context, errors } = await started({ recent: ['/media/a.wav'], queue: c.queue, queueIndex: c.queueIndex });
      await openDrawer(page);
      assert.equal(await selectedTab(page), c.tab, c.label);
      const row = await currentRow(page);
      if (c.current === null) assert.equal(row, null, c.label);
      else assert.deepEqual(row, { number: c.current, inView: true }, c.label);
      assert.deepEqual(errors, [], c.label);
      await context.close();
    }
  });

  it('Close Playlist clears the queue, leaves the tab empty, and the next opening shows Recent', async () => {
    const { page, context } = await started({ recent: ['/media/a.wav'], queue: queueOf(3), queueIndex: 1 });
    await openDrawer(page);
    // Only the Playlist tab has Close Playlist; only the Recent tab has Clear History.
    assert.equal(await drawer(page).getByRole('button', { name: 'Clear History' }).count(), 0);
    await clear(page);
    await drawer(page).getByRole('button', { name: 'Close Playlist' }).click();
    await waitFor(async () => (await argsOf(page, 'queue_clear')).length === 1);
    await emit(page, 'player:queue', queueOf(0, { name: '', source: '' }));
    await drawer(page).getByText('No playlist loaded. Open an .m3u or .m3u8 file to play a list of files.').waitFor();
    assert.equal(await drawer(page).getByRole('button', { name: 'Close Playlist' }).count(), 0);
    assert.equal(await selectedTab(page), 'Playlist');

    await drawer(page).getByRole('tab', { name: 'Recent' }).click();
    assert.equal(await drawer(page).getByRole('button', { name: 'Close Playlist' }).count(), 0);
    await drawer(page).getByRole('button', { name: 'Clear History' }).waitFor();
    await page.keyboard.press('Escape');
    await closed(page);
    await openDrawer(page);
    assert.equal(await selectedTab(page), 'Recent');
    await context.close();
  });

  it('the tab chosen last is forgotten: each opening decides again', async () => {
    const { page, context } = await started({ recent: ['/media/a.wav'], queue: queueOf(4), queueIndex: 0 });
    await openDrawer(page);
    await drawer(page).getByRole('tab', { name: 'Recent' }).click();
    await drawer(page).getByRole('button', { name: 'Close' }).last().click();
    await closed(page);
    await openDrawer(page);
    assert.equal(await selectedTab(page), 'Playlist');
    await context.close();
  });
});

describe('media drawer: recent tab', () => {
  it('names each entry by its rule, marks the open one, and shows the empty text without entries', async () => {
    const recent = [
      'udp://@239.1.1.1:5004',
      '/Volumes/Media/clip.mp4',
      'https://radio.example/live/',
      'C:\\Jingles\\intro.wav',
      '/lists/Show.M3U8',
    ];
    const { page, context } = await started({ recent });
    await emit(page, 'player:status', status({ filePath: '/Volumes/Media/clip.mp4' }));
    await openDrawer(page);
    const rows = await rowTexts(page);
    assert.deepEqual(
      rows.map((r) => [r.name, r.location]),
      [
        ['udp://@239.1.1.1:5004', 'udp://@239.1.1.1:5004'],
        ['clip.mp4', '/Volumes/Media/clip.mp4'],
        ['https://radio.example/live/', 'https://radio.example/live/'],
        ['intro.wav', 'C:\\Jingles\\intro.wav'],
        ['Show.M3U8', '/lists/Show.M3U8'],
      ],
    );
    const marks = await drawer(page)
      .locator('.row')
      .evaluateAll((rs) => rs.map((r) => [r.classList.contains('active'), r.querySelector('path').getAttribute('d')]));
    assert.deepEqual(marks.map((m) => m[0]), [false, true, false, false, false]);
    // The playlist shows the list symbol, every other entry the play triangle.
    assert.equal(new Set(marks.slice(0, 4).map((m) => m[1])).size, 1);
    assert.notEqual(marks[4][1], marks[0][1]);
    await context.close();

    const empty = await started();
    await openDrawer(empty.page);
    await drawer(empty.page).getByText('No recently played files').waitFor();
    assert.equal(await drawer(empty.page).getByRole('button', { name: 'Clear History' }).count(), 0);
    await empty.context.close();

    // A hand-edited settings file may list an entry twice: both rows are drawn.
    const twice = await started({ recent: ['/media/a.wav', '/media/a.wav'] });
    await openDrawer(twice.page);
    assert.equal(await drawer(twice.page).locator('.row').count(), 2);
    assert.deepEqual(twice.errors, []);
    await twice.context.close();
  });

  it('a recent row plays its entry with autoplay whatever the setting, and the drawer closes at once', async () => {
    const { page, context } = await started({
      recent: ['/media/a.wav', 'udp://@239.1.1.1:5004'],
      settings: { autoplayOnOpen: false },
      answers: { load_media: { hang: true } },
    });
    await openDrawer(page);
    await clear(page);
    await drawer(page).getByRole('button', { name: /239\.1\.1\.1/ }).click();
    await closed(page);
    await waitFor(async () => (await argsOf(page, 'load_media')).length === 1);
    assert.deepEqual(await argsOf(page, 'load_media'), [{ path: 'udp://@239.1.1.1:5004', autoplay: true }]);
    await context.close();
  });

  it('Open Media asks for a file and closes the drawer without waiting for the dialog', async () => {
    const { page, context } = await started({ answers: { choose_file: { hang: true } } });
    await openDrawer(page);
    await clear(page);
    await drawer(page).getByRole('button', { name: 'Open Media' }).click();
    await closed(page);
    await waitFor(async () => (await argsOf(page, 'choose_file')).length === 1);
    await context.close();
  });

  it('Clear History empties the list at once, saves it 400 ms later and disappears', async () => {
    const { page, context } = await started({ recent: ['/media/a.wav', '/media/b.wav'] });
    await openDrawer(page);
    await page.waitForTimeout(500); // any save from the start-up is out of the way
    await clear(page);
    const clickedAt = await page.evaluate(() => Date.now());
    await drawer(page).getByRole('button', { name: 'Clear History' }).click();
    await drawer(page).getByText('No recently played files').waitFor();
    assert.equal(await drawer(page).getByRole('button', { name: 'Clear History' }).count(), 0);
    await waitFor(async () => (await argsOf(page, 'save_settings')).length === 1, { timeout: 2000 });
    const [save] = (await calls(page)).filter((c) => c.cmd === 'save_settings');
    assert.deepEqual(save.args.settings.recentFiles, []);
    assert.ok(save.at - clickedAt >= 380, `saved after ${save.at - clickedAt} ms`);
    await context.close();
  });
});

describe('media drawer: playlist tab', () => {
  it('shows numbers, titles, masked locations, durations, and unavailable rows at half opacity', async () => {
    const queue = {
      name: 'Evening', source: 'https://dj:secret@lists.example/evening.m3u8',
      items: [
        item(0, { duration: 95.4 }),
        item(1, { title: 'Camera', location: 'rtsp://user:pw@cam.example/live', duration: null }),
        item(2, { duration: 0.4, unavailable: true }),
        item(3, { duration: 3725, location: 'udp://@239.1.1.1:5004' }),
      ],
    };
    const { page, context } = await started({ queue, queueIndex: 3 });
    await openDrawer(page);
    assert.equal(await drawer(page).locator('.queue-name').textContent(), 'Evening');
    assert.equal(await drawer(page).locator('.queue-name').getAttribute('title'), 'https://***@lists.example/evening.m3u8');
    assert.equal(await drawer(page).locator('.queue-count').textContent(), 'Entries: 4');
    const rows = await rowTexts(page);
    assert.deepEqual(
      rows.map((r) => [r.number, r.name, r.location, r.duration, r.title, r.opacity]),
      [
        ['1', 'Entry 1', '/media/show/entry-1.wav', '1:35', '/media/show/entry-1.wav', '1'],
        ['2', 'Camera', 'rtsp://***@cam.example/live', null, 'rtsp://***@cam.example/live', '1'],
        ['3', 'Entry 3', 'Not available · /media/show/entry-3.wav', '0:00', '/media/show/entry-3.wav', '0.5'],
        ['4', 'Entry 4', 'udp://@239.1.1.1:5004', '1:02:05', 'udp://@239.1.1.1:5004', '1'],
      ],
    );
    assert.equal(await drawer(page).locator('[aria-current="true"] .number').textContent(), '4');
    const html = await drawer(page).innerHTML();
    assert.ok(!html.includes('secret') && !html.includes('user:pw'), 'a password reached the page');
    await context.close();
  });

  it('a row click jumps to its entry, the current one too, and the drawer stays open', async () => {
    const { page, context } = await started({ queue: queueOf(5), queueIndex: 2 });
    await openDrawer(page);
    await clear(page);
    for (const name of [/Entry 5/, /Entry 3/]) await drawer(page).getByRole('button', { name }).click();
    await waitFor(async () => (await argsOf(page, 'queue_jump')).length === 2);
    assert.deepEqual(await argsOf(page, 'queue_jump'), [{ index: 4 }, { index: 2 }]);
    assert.ok(await drawer(page).isVisible());
    await context.close();
  });

  it('a refused jump shows its toast and leaves the current row where it was', async () => {
    const { page, context } = await started({
      queue: queueOf(3),
      queueIndex: 0,
      answers: { queue_jump: { error: { kind: 'nothingPlayable' } } },
    });
    await openDrawer(page);
    await drawer(page).getByRole('button', { name: /Entry 2/ }).click();
    await page.locator('.toast.error', { hasText: 'This entry cannot be played.' }).waitFor();
    assert.equal((await currentRow(page)).number, '1');
    await context.close();
  });

  it('a new current entry from the status, or a new list, is scrolled into view', async () => {
    const { page, context } = await started({ queue: queueOf(120), queueIndex: 0 });
    await openDrawer(page);
    assert.deepEqual(await currentRow(page), { number: '1', inView: true });
    for (const index of [90, 119, 5]) {
      await emit(page, 'player:status', status({ queueIndex: index, queueLen: 120 }));
      await waitFor(async () => (await currentRow(page))?.number === String(index + 1));
      await waitFor(async () => (await currentRow(page)).inView);
    }
    // The queue event with new flags redraws the rows in place; the current row stays in view.
    const flagged = queueOf(120);
    flagged.items[6].unavailable = true;
    await emit(page, 'player:queue', flagged);
    await drawer(page).getByText('Not available', { exact: false }).waitFor();
    assert.deepEqual(await currentRow(page), { number: '6', inView: true });
    // Switching back to the tab brings the current row back into view.
    await emit(page, 'player:status', status({ queueIndex: 100, queueLen: 120 }));
    await drawer(page).getByRole('tab', { name: 'Recent' }).click();
    await drawer(page).getByRole('tab', { name: 'Playlist' }).click();
    await waitFor(async () => (await currentRow(page))?.inView);
    assert.equal((await currentRow(page)).number, '101');
    await context.close();
  });
});

describe('media drawer: frame', () => {
  it('traps focus, closes on Escape and gives focus back to the Recent button', async () => {
    const { page, context } = await started({ recent: ['/media/a.wav'] });
    await openDrawer(page);
    const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'));
    assert.ok(await inside());
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok(await inside(), `focus left the drawer after ${i + 1} presses`);
    }
    await page.keyboard.press('Escape');
    await closed(page);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Recent Media');
    await context.close();
  });

  it('is 360 px wide, never wider than 92 % of the window', async () => {
    const { page, context } = await started();
    await openDrawer(page);
    // The bars need a wide window to reach the button; narrow it once the drawer is open.
    for (const [width, expected] of [[1280, 360], [300, 276]]) {
      await page.setViewportSize({ width, height: 700 });
      await page.waitForTimeout(50);
      const box = await drawer(page).boundingBox();
      assert.ok(Math.abs(box.width - expected) < 1, `${box.width} at ${width}`);
      assert.ok(Math.abs(box.x + box.width - width) < 1);
    }
    await context.close();
  });
});
