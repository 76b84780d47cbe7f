import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { argsOf, sharedBrowser, splashGone, waitFor } from './harness.mjs';

const env = sharedBrowser();

const playingVideo = {
  filePath: '/v/film.mkv', isPlaying: true, isPaused: false, isStopped: false, timeMs: 1000, durationMs: 60000,
  position: 0.02, rate: 1, volume: 80, isMuted: false, hasVideo: true, videoWidth: 1920, videoHeight: 1080,
  aspectRatio: 'auto', audioTracks: [], subtitleTracks: [], isLive: false, isLooping: false, queueIndex: null, queueLen: 1,
};

const bounds = (page) => argsOf(page, 'update_video_bounds');
const clear = (page) => page.evaluate(() => window.__mock.clear());
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const drag = (page, notice) => page.evaluate((n) => window.__mock.drag(n), notice);

async function started(options = {}) {
  const session = await env.open({ deviceScaleFactor: 2, ...options });
  await splashGone(session.page);
  return session;
}

describe('native video placement', () => {
  it('reports the picture area in device pixels, hidden until a video plays', async () => {
    const { page, context } = await started();
    const first = (await bounds(page))[0];
    const area = await page.evaluate(() => {
      const r = document.querySelector('.player-view-container').getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    assert.deepEqual(first, {
      x: Math.round(area.x * 2), y: Math.round(area.y * 2), w: Math.round(area.w * 2), h: Math.round(area.h * 2), visible: false,
    });
    await clear(page);
    await emit(page, 'player:status', playingVideo);
    await waitFor(async () => (await bounds(page)).length > 0);
    assert.equal((await bounds(page)).at(-1).visible, true);

    await clear(page);
    await page.setViewportSize({ width: 1000, height: 700 });
    // The picture area is the window less the meter column.
    const width = () => page.evaluate(() => document.querySelector('.player-view-container').getBoundingClientRect().width);
    await waitFor(async () => {
      const w = Math.round((await width()) * 2);
      return (await bounds(page)).some((b) => b.w === w);
    });
    const resized = (await bounds(page)).at(-1);
    assert.equal(resized.visible, true);
    assert.equal(resized.w, Math.round((await width()) * 2));
    assert.ok(resized.w < 2000);

    await clear(page);
    await emit(page, 'player:status', { ...playingVideo, isStopped: true, isPlaying: false });
    await waitFor(async () => (await bounds(page)).length > 0);
    assert.equal((await bounds(page)).at(-1).visible, false);
    await context.close();
  });

  it('hides the video while a toast covers it and shows it again 250 ms after the toast went', async () => {
    // In full screen, without the bars, the toast lies over the picture.
    const { page, context } = await started({ answers: { is_fullscreen: { value: true } } });
    await emit(page, 'player:status', playingVideo);
    await waitFor(async () => (await bounds(page)).at(-1)?.visible === true);
    await clear(page);
    await emit(page, 'player:failed', { filePath: '/v/other.mkv', isLive: false });
    await waitFor(async () => (await bounds(page)).length >= 2, { timeout: 2000 });
    await page.waitForTimeout(100);
    const withToast = await bounds(page);
    assert.equal(withToast.length, 2, JSON.stringify(withToast));
    assert.ok(withToast.every((b) => b.visible === false));

    await clear(page);
    await page.click('.toaster .toast');
    await waitFor(async () => (await bounds(page)).length >= 2, { timeout: 2000 });
    await page.waitForTimeout(100);
    const after = await bounds(page);
    assert.equal(after.length, 2);
    // Right after the click the toast is still fading out over the picture; 250 ms later it is gone.
    assert.equal(after[1].visible, true);
    await context.close();
  });

  it('hides the video while files are dragged over the window; a drop of three files loads the first', async () => {
    const { page, context } = await started({ answers: { load_settings: { value: { autoplayOnOpen: false } } } });
    await emit(page, 'player:status', playingVideo);
    await waitFor(async () => (await bounds(page)).at(-1)?.visible === true);
    await clear(page);

    await drag(page, { type: 'enter', paths: ['/a.mp4'], position: { x: 10, y: 10 } });
    await page.locator('.drop-overlay').waitFor();
    assert.equal((await bounds(page)).at(-1).visible, false);
    await drag(page, { type: 'over', position: { x: 20, y: 20 } });
    await drag(page, { type: 'drop', paths: ['/media/one.mp4', '/media/two.mp4', '/media/three.mp4'], position: { x: 20, y: 20 } });
    await page.locator('.drop-overlay').waitFor({ state: 'detached' });
    await waitFor(async () => (await argsOf(page, 'load_media')).length > 0);
    assert.deepEqual(await argsOf(page, 'load_media'), [{ path: '/media/one.mp4', autoplay: false }]);

    await clear(page);
    await drag(page, { type: 'enter', paths: ['/b.mp4'], position: { x: 1, y: 1 } });
    await drag(page, { type: 'leave' });
    await page.locator('.drop-overlay').waitFor({ state: 'detached' });
    const seq = (await bounds(page)).map((b) => b.visible);
    assert.deepEqual(seq, [false, true]);
    await context.close();
  });

  it('a drop without paths loads nothing', async () => {
    const { page, context } = await started();
    await drag(page, { type: 'drop', paths: [], position: { x: 0, y: 0 } });
    await page.waitForTimeout(100);
    assert.deepEqual(await argsOf(page, 'load_media'), []);
    await context.close();
  });
});
