import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { sharedBrowser, splashGone, waitFor } from './harness.mjs';

const env = sharedBrowser();

const status = (over) => ({
  filePath: '/music/tone.flac', isPlaying: false, isPaused: true, isStopped: false, timeMs: 30000, durationMs: 60000,
  position: 0.5, rate: 1, volume: 80, isMuted: false, hasVideo: false, videoWidth: 0, videoHeight: 0,
  aspectRatio: 'auto', audioTracks: [], subtitleTracks: [], isLive: false, isLooping: false, queueIndex: null, queueLen: 1,
  ...over,
});
const levels = (peak) => ({ l: peak, r: peak, corr: 1, lufs: -120, lufsIntegrated: null, sl: [0.1], sr: [0.1], stalled: false });
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);

/** Counts the animation-frame callbacks the page asks for from now on. */
const countFrames = (page) =>
  page.evaluate(() => {
    window.__frames = 0;
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      window.__frames++;
      return request(cb);
    };
  });
const framesOver = (page, ms) =>
  page.evaluate(
    (duration) =>
      new Promise((done) => {
        const start = window.__frames;
        setTimeout(() => done(window.__frames - start), duration);
      }),
    ms,
  );
const running = (page) => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
/** The turning note's angle, twice, 200 ms apart: it turns while they differ. */
const noteAngles = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        const angle = () => document.querySelector('.disc .hub svg').style.transform;
        const first = angle();
        setTimeout(() => done([first, angle()]), 200);
      }),
  );
const turning = async (page) => {
  const [a, b] = await noteAngles(page);
  return a !== b;
};

describe('an idle page', () => {
  it('asks for no display frames and runs no animation until a level event, then draws until the bar rests', async () => {
    const { page, context, errors } = await env.open();
    await splashGone(page);
    await page.locator('.levelmeter-panel canvas').first().waitFor();
    await countFrames(page);
    // Nothing loaded: the start screen and the meters at rest.
    assert.equal(await framesOver(page, 600), 0);
    assert.equal(await running(page), 0);

    // A quiet peak: drawn on the next frame, then the bar falls 10 dB and its hold mark waits
    // 1.5 s before following it; after that the page is still again.
    await emit(page, 'levelmeter:levels', levels(10 ** (-50 / 20)));
    await emit(page, 'levelmeter:levels', levels(0));
    assert.ok((await framesOver(page, 400)) > 5);
    await waitFor(async () => (await framesOver(page, 300)) === 0, { timeout: 6000, interval: 50 });
    assert.equal(await framesOver(page, 600), 0);

    // Paused with a file: the disc stands still; playing, it turns; paused again, it stops
    // where it was, and the page asks for no frames again.
    await emit(page, 'player:status', status({}));
    await page.locator('.disc').waitFor();
    assert.equal(await turning(page), false);
    await emit(page, 'player:status', status({ isPlaying: true, isPaused: false }));
    await waitFor(() => turning(page));
    await emit(page, 'player:status', status({}));
    await waitFor(async () => !(await turning(page)));
    assert.equal(await running(page), 0);
    assert.equal(await framesOver(page, 600), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
