import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { argsOf, commandNames, sharedBrowser, splashGone, waitFor } from './harness.mjs';

let session;
sharedBrowser({
  ready: async (env) => {
    session = await env.open({
      answers: { get_player_status: { value: { volume: 90, isMuted: false, isLooping: false, queueIndex: null, isLive: false } } },
    });
    await splashGone(session.page);
  },
});

/** Presses a key on the page and answers the commands it caused. */
async function press(code) {
  const { page } = session;
  await page.evaluate(() => window.__mock.clear());
  await page.keyboard.press(code);
  await page.waitForTimeout(50);
  // Leaving full screen builds the bars anew, and the bottom bar asks for the version again.
  return (await commandNames(page)).filter((c) => c !== 'update_video_bounds' && c !== 'app_version');
}

describe('keyboard shortcuts', () => {
  it('map each key to its command', async () => {
    const table = [
      ['Space', ['play_media']],
      ['Space', ['pause_media']],
      ['KeyM', ['set_mute']],
      ['KeyS', ['stop_media']],
      ['Period', ['step_frame']],
      ['KeyN', ['queue_next']],
      ['KeyP', ['queue_previous']],
      ['ArrowLeft', ['seek_media']],
      ['ArrowRight', ['seek_media']],
    ];
    for (const [key, sent] of table) assert.deepEqual(await press(key), sent, key);
  });

  it('raise the volume by 5 up to 100 and lower it down to 0', async () => {
    const { page } = session;
    const sent = [];
    for (let i = 0; i < 3; i++) {
      await press('ArrowUp');
      sent.push(...(await argsOf(page, 'set_volume')).map((a) => a.vol));
    }
    assert.deepEqual(sent, [95, 100, 100]);
    await page.evaluate(() => window.__mock.clear());
    for (let i = 0; i < 22; i++) await page.keyboard.press('ArrowDown');
    await waitFor(async () => (await argsOf(page, 'set_volume')).length === 22);
    const down = (await argsOf(page, 'set_volume')).map((a) => a.vol);
    assert.equal(down.at(-1), 0);
    assert.ok(down.every((v) => v >= 0));
  });

  it('F enters full screen; Escape leaves it only while in full screen and keeps its default outside', async () => {
    const { page } = session;
    assert.deepEqual(await press('KeyF'), ['set_fullscreen']);
    assert.deepEqual(await argsOf(page, 'set_fullscreen'), [{ fullscreen: true }]);
    assert.deepEqual(await press('Escape'), ['set_fullscreen']);
    assert.deepEqual(await argsOf(page, 'set_fullscreen'), [{ fullscreen: false }]);
    assert.deepEqual(await press('Escape'), []);
    const prevented = await page.evaluate(() => {
      const event = new KeyboardEvent('keydown', { code: 'Escape', key: 'Escape', bubbles: true, cancelable: true });
      window.dispatchEvent(event);
      const space = new KeyboardEvent('keydown', { code: 'KeyQ', key: 'q', bubbles: true, cancelable: true });
      window.dispatchEvent(space);
      return [event.defaultPrevented, space.defaultPrevented];
    });
    assert.deepEqual(prevented, [false, false]);
  });

  it('do nothing while the user types in a field', async () => {
    const { page } = session;
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probe';
      document.body.append(input);
      input.focus();
    });
    assert.deepEqual(await press('Space'), []);
    assert.deepEqual(await press('KeyM'), []);
    await page.evaluate(() => document.getElementById('probe').remove());
  });
});
