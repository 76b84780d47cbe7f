import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { sharedBrowser, splashGone, uiRoot } from './harness.mjs';

const env = sharedBrowser();

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);

// LibVLC lists a switch-off entry (id −1) before the real tracks of a file.
const off = { id: -1, name: 'Disable', selected: false };
const track = (id, name, selected = false) => ({ id, name, selected });

const playing = {
  filePath: '/media/programme.mkv', isPlaying: true, isPaused: false, isStopped: false, timeMs: 3723000,
  durationMs: 7200000, position: 0.5, rate: 1, volume: 80, isMuted: false, hasVideo: false, videoWidth: 0,
  videoHeight: 0, aspectRatio: 'auto', audioTracks: [], subtitleTracks: [], isLive: false, isLooping: false,
  queueIndex: 0, queueLen: 3,
};
// Every control the bar can show at once: queue buttons, two audio tracks and a subtitle track.
const fullest = {
  ...playing,
  audioTracks: [off, track(1, 'English', true), track(2, 'Deutsch')],
  subtitleTracks: [{ ...off, selected: true }, track(3, 'English')],
};
const queue = { name: 'list.m3u', source: '/media/list.m3u', items: [{}, {}, {}].map((_, i) => ({ path: `/media/${i}.mkv` })) };

async function started(options) {
  const session = await env.open(options);
  await splashGone(session.page);
  return session;
}

/** Every control of the transport bar with its box, whether it is hit at its centre, and cut texts. */
function transportControls(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('.transport');
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    const controls = [...bar.querySelectorAll('button, input, .time')].map((el) => {
      const b = box(el);
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return {
        name: el.getAttribute('aria-label') ?? el.textContent.trim(),
        kind: el.matches('input') ? 'slider' : el.matches('.time') ? 'time' : el.matches('.badge') ? 'badge' : 'button',
        box: b,
        hit: hit !== null && el.contains(hit),
      };
    });
    // A label is either shown whole or not at all; the time is never cut.
    const cut = [...bar.querySelectorAll('.labelled span, .time')]
      .filter((el) => el.getClientRects().length > 0 && el.scrollWidth > el.clientWidth)
      .map((el) => el.textContent);
    const labels = [...bar.querySelectorAll('.labelled span')].filter((el) => el.getClientRects().length > 0).length;
    return { bar: box(bar), controls, cut, labels };
  });
}

const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

describe('transport bar at the window sizes it must serve', () => {
  // The minimum window with the meter column, in the languages with the longest captions, live
  // (the Spanish live time is the longest) and not, in both modes; and a common size where the
  // three labels come back.
  const cases = [
    { size: [960, 640], locale: 'en', mode: 'dark', status: fullest, labels: 0 },
    { size: [960, 640], locale: 'pt', mode: 'light', status: fullest, labels: 0 },
    { size: [960, 640], locale: 'es', mode: 'light', status: { ...fullest, isLive: true, durationMs: 0 }, labels: 0 },
    { size: [1280, 820], locale: 'pt', mode: 'dark', status: fullest, labels: 3 },
  ];
  for (const c of cases) {
    it(`${c.size.join('×')}, ${c.locale}, ${c.mode}${c.status.isLive ? ', live' : ''}: every control whole, apart and reachable`, async () => {
      const { page, context, errors } = await started({
        viewport: { width: c.size[0], height: c.size[1] },
        storage: { 'oxl.locale': c.locale, 'oxl.mode': c.mode },
      });
      await emit(page, 'player:queue', queue);
      await emit(page, 'player:status', c.status);
      await page.locator('.transport button[aria-expanded]').nth(3).waitFor();
      const { bar, controls, cut, labels } = await transportControls(page);
      // Queue, both track lists and the rest: nothing was left out.
      assert.equal(controls.filter((x) => x.kind === 'button' || x.kind === 'badge').length, 18);
      assert.deepEqual(cut, []);
      assert.equal(labels, c.labels);
      for (const x of controls) {
        // The badges are small by design (a line of bold text in a frame).
        const least = { slider: [40, 10], time: [0, 0], badge: [20, 20], button: [28, 28] }[x.kind];
        assert.ok(x.box.width >= least[0] && x.box.height >= least[1], `${x.name} is ${x.box.width}×${x.box.height}`);
        assert.ok(x.box.left >= bar.left && x.box.right <= bar.right, `${x.name} lies outside the bar`);
        assert.ok(x.hit, `${x.name} is covered at its centre`);
      }
      for (let i = 0; i < controls.length; i++) {
        for (let j = i + 1; j < controls.length; j++) {
          assert.ok(!overlaps(controls[i].box, controls[j].box), `${controls[i].name} overlaps ${controls[j].name}`);
        }
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('track lists', () => {
  it("the audio-track control needs two real tracks; LibVLC's switch-off entry does not count", async () => {
    const { page, context } = await started();
    const audio = page.getByRole('button', { name: 'Audio Tracks' });
    const subtitles = page.getByRole('button', { name: 'Subtitle Tracks' });
    const table = [
      { audioTracks: [], subtitleTracks: [], audio: 0, subtitles: 0 },
      { audioTracks: [off, track(1, 'Track 1', true)], subtitleTracks: [], audio: 0, subtitles: 0 },
      { audioTracks: [off, track(1, 'A', true), track(2, 'B')], subtitleTracks: [off, track(3, 'S')], audio: 1, subtitles: 1 },
    ];
    for (const row of table) {
      await emit(page, 'player:status', { ...playing, audioTracks: row.audioTracks, subtitleTracks: row.subtitleTracks });
      await page.getByRole('button', { name: 'Pause' }).waitFor();
      await page.waitForFunction(
        ([a, s]) =>
          document.querySelectorAll('[aria-label="Audio Tracks"]').length === a &&
          document.querySelectorAll('[aria-label="Subtitle Tracks"]').length === s,
        [row.audio, row.subtitles],
      );
      assert.equal(await audio.count(), row.audio);
      assert.equal(await subtitles.count(), row.subtitles);
    }
    // The list itself still offers switching the sound off.
    await audio.click();
    assert.deepEqual(await page.getByRole('option').allTextContents(), ['Disable', 'A', 'B']);
    await context.close();
  });
});

describe('seek bar in every theme', () => {
  it('the track stands out from the bar under it, light and dark', async () => {
    const { page, context } = await started();
    const themes = JSON.parse(await readFile(join(uiRoot, 'src/lib/themes.json'), 'utf8')).themes.map((t) => t.id);
    const weakest = {};
    for (const mode of ['light', 'dark']) {
      const ratios = await page.evaluate(
        ([ids, mode]) => {
          const canvas = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
          // The colour a stack of backgrounds gives, as the browser composes it.
          const composed = (colours) => {
            canvas.clearRect(0, 0, 1, 1);
            for (const c of colours) {
              canvas.fillStyle = c;
              canvas.fillRect(0, 0, 1, 1);
            }
            return [...canvas.getImageData(0, 0, 1, 1).data].slice(0, 3);
          };
          const luminance = (rgb) => {
            const [r, g, b] = rgb.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const root = document.documentElement;
          const track = document.querySelector('.seekbar .track');
          return ids.map((id) => {
            root.dataset.theme = id;
            root.dataset.mode = mode;
            const under = getComputedStyle(track.closest('.timeline-area')).backgroundColor;
            const [a, b] = [luminance(composed([under])), luminance(composed([under, getComputedStyle(track).backgroundColor]))];
            return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          });
        },
        [themes, mode],
      );
      weakest[mode] = Math.min(...ratios);
    }
    // White at 15 % on a near-white bar gave 1.02: no visible track at all.
    assert.ok(weakest.light >= 1.3 && weakest.dark >= 1.3, JSON.stringify(weakest));
    await context.close();
  });
});

describe('bottom bar', () => {
  for (const [width, locale] of [[960, 'en'], [1280, 'pt'], [1500, 'de']]) {
    it(`${width} px, ${locale}: product and version show whole, only the copyright gives way`, async () => {
      const { page, context } = await started({
        viewport: { width, height: 720 },
        storage: { 'oxl.locale': locale },
        answers: { app_version: { value: '35.1009' } },
      });
      await page.locator('.bottombar .version', { hasText: '35.1009' }).waitFor();
      const cell = await page.evaluate(() => {
        const right = document.querySelector('.bottombar .right');
        const edge = right.getBoundingClientRect();
        return [...right.children].map((el) => {
          const r = el.getBoundingClientRect();
          return { cls: el.className, text: el.textContent, inside: r.left >= edge.left - 0.5 && r.right <= edge.right + 0.5,
            whole: el.scrollWidth <= el.clientWidth };
        });
      });
      const version = cell.find((x) => x.cls.includes('version'));
      const product = cell.find((x) => x.cls.includes('product'));
      assert.match(version.text, /35\.1009$/);
      assert.ok(version.inside && version.whole, JSON.stringify(version));
      assert.ok(product.inside && product.whole, JSON.stringify(product));
      await context.close();
    });
  }
});

describe('meter column in every language', () => {
  const locales = ['en', 'de', 'es', 'fr', 'it', 'nl', 'pt'];
  /** Every text of the column: the box its glyphs take, and the column's inner edges. */
  const columnTexts = (page) =>
    page.evaluate(() => {
      const panel = document.querySelector('.levelmeter-panel');
      const style = getComputedStyle(panel);
      const outer = panel.getBoundingClientRect();
      const inner = {
        left: outer.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft),
        right: outer.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight),
      };
      const texts = [];
      const walker = document.createTreeWalker(panel, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent.trim();
        if (!text) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const r = range.getBoundingClientRect();
        if (r.width === 0) continue;
        const el = node.parentElement;
        // A text cut by its own box (an ellipsis or hidden overflow) is cut as well.
        const cut = el.scrollWidth > el.clientWidth + 0.5 && getComputedStyle(el).overflowX !== 'visible';
        texts.push({ text, left: r.left, right: r.right, cut });
      }
      // The canvases draw their scales inside their own box.
      for (const canvas of panel.querySelectorAll('canvas')) {
        const r = canvas.getBoundingClientRect();
        texts.push({ text: canvas.getAttribute('aria-label'), left: r.left, right: r.right, cut: false });
      }
      return { width: outer.width, inner, texts };
    });

  // The narrowest column (the minimum window) and the common one, in both meter modes.
  for (const [width, height] of [[960, 640], [1280, 820]]) {
    for (const meterMode of ['lufs', 'ppm']) {
      it(`${width}×${height}, ${meterMode}: every label lies whole inside the column`, async () => {
        for (const locale of locales) {
          const { page, context } = await started({
            viewport: { width, height },
            storage: { 'oxl.locale': locale },
            answers: { load_settings: { value: { meterMode } } },
          });
          if (meterMode === 'lufs') await page.getByTestId('lufs-elapsed').waitFor();
          else await page.locator('.levelmeter-panel .ppm canvas[aria-label]').waitFor();
          const { width: column, inner, texts } = await columnTexts(page);
          if (meterMode === 'lufs') {
            const words = texts.map((t) => t.text);
            assert.ok(words.includes('LUFS') && words.length >= 6, `${locale}: ${JSON.stringify(words)}`);
          }
          for (const t of texts) {
            const where = `${locale}, column ${column} px: "${t.text}" spans ${t.left.toFixed(1)}..${t.right.toFixed(1)}, inside ${inner.left.toFixed(1)}..${inner.right.toFixed(1)}`;
            assert.ok(t.left >= inner.left - 0.5 && t.right <= inner.right + 0.5, where);
            assert.ok(!t.cut, `${where}: cut`);
          }
          await context.close();
        }
      });
    }
  }
});
