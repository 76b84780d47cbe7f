import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { argsOf, sharedBrowser, splashGone, waitFor } from './harness.mjs';

const env = sharedBrowser();

const playingAudio = {
  filePath: '/music/tone.flac', isPlaying: true, isPaused: false, isStopped: false, timeMs: 30000, durationMs: 60000,
  position: 0.5, rate: 1, volume: 80, isMuted: false, hasVideo: false, videoWidth: 0, videoHeight: 0,
  aspectRatio: 'auto', audioTracks: [], subtitleTracks: [], isLive: false, isLooping: false, queueIndex: null, queueLen: 1,
};

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const clear = (page) => page.evaluate(() => window.__mock.clear());
const levels = (peak, lufs, integrated = null) => ({
  l: peak, r: peak, corr: 1, lufs, lufsIntegrated: integrated, sl: [0.5, -0.2], sr: [0.5, 0.2],
});

/**
 * Sends meter events at 30 per second for `ms`; with `jitter` the peaks and the correlation
 * of each event differ from the payload's by up to 7 × jitter of their value, as a steady
 * tone's do.
 */
async function feed(page, payload, ms, jitter = 0) {
  await page.evaluate(
    ([p, duration, j]) =>
      new Promise((done) => {
        const end = performance.now() + duration;
        let k = 0;
        const tick = () => {
          k++;
          const q = j ? { ...p, l: p.l * (1 - j * (k % 7)), r: p.r * (1 - j * (k % 5)), corr: p.corr - j * (k % 3) } : p;
          window.__mock.emit('levelmeter:levels', q);
          if (performance.now() < end) setTimeout(tick, 33);
          else done();
        };
        tick();
      }),
    [payload, ms, jitter],
  );
}

/** The colour of the peak meter's canvas at CSS pixel (x, y) of the left bar. */
const ppmPixel = (page, x, y) =>
  page.evaluate(
    ([px, py]) => {
      const canvas = document.querySelector('.levelmeter-panel canvas[aria-label$="L/R"]');
      const r = window.devicePixelRatio || 1;
      const d = canvas.getContext('2d').getImageData(Math.round(px * r), Math.round(py * r), 1, 1).data;
      return [d[0], d[1], d[2]];
    },
    [x, y],
  );

async function started(options = {}) {
  const session = await env.open(options);
  await splashGone(session.page);
  return session;
}

describe('meter column', () => {
  it('a full-scale peak lights the bar red at the top, silence leaves it dark, and the page work per event is measured', async () => {
    const { page, context, errors } = await started();
    await page.locator('.levelmeter-panel canvas').first().waitFor();
    const height = await page.evaluate(() => document.querySelector('.levelmeter-panel canvas[aria-label$="L/R"]').clientHeight);
    const bar = height - 32;
    // 0 dB lies at 1/7 of the bar from the top; just below it the continuous bar is red.
    const y0 = bar - (60 / 70) * bar;
    await feed(page, levels(0, -120), 300);
    assert.deepEqual(await ppmPixel(page, 5, bar - 3), [0x18, 0x18, 0x18]);

    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
    };
    const before = await metric();
    await feed(page, levels(1, -10), 2000);
    const afterFeed = await metric();
    assert.deepEqual(await ppmPixel(page, 5, y0 + 3), [0xef, 0x44, 0x44]);
    assert.deepEqual(await ppmPixel(page, 5, bar - 3), [0x22, 0xc5, 0x5e]);
    // Scripting, style, layout and painting per event at 30 events/s.
    const events = 61;
    const perEvent = ((afterFeed.TaskDuration - before.TaskDuration) * 1000) / events;
    // Reported, not asserted: a time limit here would fail on a busy machine for no fault.
    console.log(`# page work per levelmeter:levels event: ${perEvent.toFixed(2)} ms`);
    assert.ok(Number.isFinite(perEvent) && perEvent > 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a steady level paints the bars once, a new one paints them again; the scale above them follows light and dark', async () => {
    const { page, context, errors } = await started();
    await page.locator('.ppm canvas.scale').waitFor();
    // Counts what is painted on the bars' canvas from now on.
    await page.evaluate(() => {
      window.__painted = 0;
      const bars = document.querySelector('.levelmeter-panel canvas[aria-label$="L/R"]');
      for (const name of ['fillRect', 'clearRect', 'fill']) {
        const own = CanvasRenderingContext2D.prototype[name];
        CanvasRenderingContext2D.prototype[name] = function (...args) {
          if (this.canvas === bars) window.__painted++;
          return own.apply(this, args);
        };
      }
    });
    const height = await page.evaluate(() => document.querySelector('.levelmeter-panel canvas[aria-label$="L/R"]').clientHeight);
    const bar = height - 32;
    const y = (db) => bar - ((db + 60) / 70) * bar;
    await feed(page, levels(10 ** (-10 / 20), -12), 300);
    assert.ok((await page.evaluate(() => window.__painted)) > 0, 'the first level paints the bars');
    await page.evaluate(() => (window.__painted = 0));
    // A real tone's peaks differ by up to 0.2 % from one 33 ms window to the next: less than a
    // pixel of the bar.
    await feed(page, levels(10 ** (-10 / 20), -12), 500, 3e-4);
    assert.equal(await page.evaluate(() => window.__painted), 0, 'the same level again paints nothing');
    assert.deepEqual(await ppmPixel(page, 5, y(-14)), [0xea, 0xb3, 0x08]);
    await feed(page, levels(1, -1), 200);
    assert.ok((await page.evaluate(() => window.__painted)) > 0, 'a new level paints the bars');
    assert.deepEqual(await ppmPixel(page, 5, y(-1)), [0xef, 0x44, 0x44]);

    // The 0 dB line across the scale's gap, in the mode's line colour: white in dark, black in light.
    const gapLine = () =>
      page.evaluate(([row]) => {
        const scale = document.querySelector('.ppm canvas.scale');
        const r = window.devicePixelRatio || 1;
        const x = Math.round((scale.clientWidth / 2) * r);
        const rows = [-1, 0, 1].map((k) => [...scale.getContext('2d').getImageData(x, Math.floor(row * r) + k, 1, 1).data]);
        return rows.sort((a, b) => b[3] - a[3])[0];
      }, [y(0)]);
    const dark = await gapLine();
    assert.ok(dark[3] > 0 && dark[0] === 255, JSON.stringify(dark));
    await page.locator('button[aria-label="Toggle dark/light mode"]').click();
    await waitFor(async () => (await gapLine())[0] === 0);
    assert.ok((await gapLine())[3] > 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('while a file plays, the turning disc changes in the frames the meters draw in, not in frames of its own', async () => {
    const { page, context, errors } = await started();
    await emit(page, 'player:status', playingAudio);
    await page.locator('.disc').waitFor();
    // Every display frame: did the disc (or its note) turn, or did a canvas draw, since the last?
    await page.evaluate(() => {
      window.__changed = 0;
      window.__frames = 0;
      let drew = false;
      for (const name of ['drawImage', 'fillRect', 'clearRect']) {
        const own = CanvasRenderingContext2D.prototype[name];
        CanvasRenderingContext2D.prototype[name] = function (...args) {
          drew = true;
          return own.apply(this, args);
        };
      }
      const turned = () => [...document.querySelectorAll('.disc, .disc *')].map((e) => getComputedStyle(e).transform).join();
      let last = turned();
      const frame = () => {
        const now = turned();
        if (drew || now !== last) window.__changed++;
        window.__frames++;
        drew = false;
        last = now;
        window.__watch = requestAnimationFrame(frame);
      };
      window.__watch = requestAnimationFrame(frame);
    });
    const points = { ...levels(0.5, -12), sl: [0.5, -0.2, 0.1], sr: [0.4, 0.2, -0.1] };
    const sent = await page.evaluate(
      (p) =>
        new Promise((done) => {
          const end = performance.now() + 2000;
          let k = 0;
          const tick = () => {
            k++;
            // Other points each time, so the goniometer draws on every event.
            window.__mock.emit('levelmeter:levels', { ...p, sl: p.sl.map((v) => v * (1 - (k % 5) / 10)) });
            if (performance.now() < end) setTimeout(tick, 33);
            else done(k);
          };
          tick();
        }),
      points,
    );
    const { changed, frames } = await page.evaluate(() => {
      cancelAnimationFrame(window.__watch);
      return { changed: window.__changed, frames: window.__frames };
    });
    // One changed frame per event at most, with room for a late one; the disc's own steps
    // would add about 30 a second.
    assert.ok(frames > changed, `${changed} of ${frames} frames changed`);
    assert.ok(changed <= sent * 1.15 + 3, `${changed} frames changed for ${sent} level events`);
    assert.ok(changed >= sent * 0.5, `${changed} frames changed for ${sent} level events`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the goniometer keeps drawing the same points until its trace has settled, then leaves it lit as it is', async () => {
    const { page, context, errors } = await started();
    await page.locator('.goniometer canvas.frame').waitFor();
    await page.evaluate(() => {
      window.__painted = 0;
      const trace = document.querySelector('.goniometer canvas:not(.frame)');
      for (const name of ['drawImage', 'clearRect']) {
        const own = CanvasRenderingContext2D.prototype[name];
        CanvasRenderingContext2D.prototype[name] = function (...args) {
          if (this.canvas === trace) window.__painted++;
          return own.apply(this, args);
        };
      }
    });
    const painted = () => page.evaluate(() => window.__painted);
    // The brightest green at the point (L 0.5, R 0.5): straight up from the centre.
    const pointGreen = () =>
      page.evaluate(() => {
        const c = document.querySelector('.goniometer canvas:not(.frame)');
        const m = c.width;
        const h = (m / 2 - 4 * (window.devicePixelRatio || 1)) / 2;
        const d = c.getContext('2d').getImageData(Math.round(m / 2) - 2, Math.round(m / 2 - h) - 2, 5, 5).data;
        let g = 0;
        for (let i = 1; i < d.length; i += 4) g = Math.max(g, d[i]);
        return g;
      });
    const mono = { l: 0.5, r: 0.5, corr: 1, lufs: -20, lufsIntegrated: null, sl: [0.5, 0.5], sr: [0.5, 0.5] };
    // Each event's point lists are new ones with the same values, as the back end sends them.
    await feed(page, mono, 1000);
    assert.ok((await painted()) > 20, 'the same points are drawn again while the trace settles');
    await feed(page, mono, 2000);
    await page.evaluate(() => (window.__painted = 0));
    await feed(page, mono, 600);
    assert.equal(await painted(), 0, 'a settled trace is left as it is');
    assert.ok((await pointGreen()) > 200, 'the settled points stay lit');
    await feed(page, { ...mono, sl: [0.5, -0.5], sr: [-0.5, 0.5] }, 200);
    assert.ok((await painted()) > 0, 'other points are drawn');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a steady −23 LUFS tone reads −23.0 and fills the loudness bar to its target mark', async () => {
    const { page, context } = await started();
    await page.getByRole('tab', { name: 'LUFS' }).click();
    await page.locator('[data-testid=lufs-momentary]').waitFor();
    assert.equal(await page.getByRole('tab', { name: 'LUFS' }).getAttribute('aria-selected'), 'true');
    assert.equal((await page.locator('[data-testid=lufs-momentary]').textContent()).trim(), '—');
    await feed(page, levels(10 ** (-23 / 20), -23, -23), 1300);
    assert.equal(await page.locator('[data-testid=lufs-momentary]').textContent(), '-23.0');
    assert.equal(await page.locator('[data-testid=lufs-integrated]').textContent(), '-23.0');
    const fills = await page.locator('[data-testid=lufs-bar]').evaluateAll((bars) => bars.map((b) => b.dataset.fill));
    assert.deepEqual(fills, ['54.0', '54.0']);
    await clear(page);
    await page.getByRole('button', { name: 'Reset' }).click();
    await waitFor(async () => (await argsOf(page, 'reset_meters')).length === 1);
    assert.equal((await page.locator('[data-testid=lufs-integrated]').textContent()).trim(), '—');
    await context.close();
  });
});

describe('bars', () => {
  it('the start screen, the audio card, and the version', async () => {
    const { page, context } = await started({ answers: { app_version: { value: '35.2001' } } });
    await page.getByRole('heading', { name: 'Sorvanta Player' }).waitFor();
    await page.locator('.bottombar', { hasText: 'Version 35.2001' }).waitFor();
    await emit(page, 'player:status', { ...playingAudio, isPlaying: false, isPaused: false, isStopped: true, timeMs: 0 });
    await page.locator('.player-view-container', { hasText: 'Paused' }).waitFor();
    assert.equal(await page.locator('.bottombar .file').textContent(), 'tone.flac');
    await context.close();
  });

  it('transport buttons send their commands, Step only while paused, and the seek bar clamps', async () => {
    const { page, context } = await started();
    assert.ok(await page.getByRole('button', { name: 'Stop' }).isDisabled());
    await emit(page, 'player:status', playingAudio);
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Step 1 Frame' }).isDisabled());
    await clear(page);
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Seek forward 10s' }).click();
    await page.getByRole('button', { name: 'Seek backward 10s' }).click();
    await waitFor(async () => (await argsOf(page, 'seek_media')).length === 2);
    assert.equal((await argsOf(page, 'pause_media')).length, 1);
    assert.deepEqual(await argsOf(page, 'seek_media'), [{ timeMs: 40000 }, { timeMs: 30000 }]);
    assert.ok(!(await page.getByRole('button', { name: 'Step 1 Frame' }).isDisabled()));

    await clear(page);
    const box = await page.getByRole('slider', { name: 'Seek bar' }).boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(box.x - 50, y);
    await page.mouse.move(box.x + box.width + 50, y);
    await page.mouse.up();
    await page.mouse.move(box.x + box.width + 80, y);
    await waitFor(async () => (await argsOf(page, 'seek_position')).length === 3);
    const pos = (await argsOf(page, 'seek_position')).map((a) => Object.values(a)[0]);
    assert.ok(Math.abs(pos[0] - 0.5) < 0.02, String(pos));
    assert.deepEqual(pos.slice(1), [0, 1]);

    await clear(page);
    await page.locator('.badge', { hasText: '1x' }).click();
    await page.getByRole('option', { name: '1.5x' }).click();
    await waitFor(async () => (await argsOf(page, 'set_playback_rate')).length === 1);
    assert.equal(await page.getByRole('option', { name: '1.5x' }).count(), 0);
    await context.close();
  });
});
