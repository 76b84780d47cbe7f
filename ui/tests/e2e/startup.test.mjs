import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { argsOf, calls, commandNames, sharedBrowser, splashGone } from './harness.mjs';

const env = sharedBrowser();

// The progress values the splash showed, each once (the first render and 30 fall in one task).
const progressSeen = async (page) =>
  (await page.evaluate(() => window.__progress)).filter((v, i, all) => v !== 0 && v !== all[i - 1]);

const indexOf = (names, name) => {
  const i = names.indexOf(name);
  assert.notEqual(i, -1, `${name} was not sent: ${names.join(', ')}`);
  return i;
};

describe('start-up', () => {
  it('shows the themed window first, loads settings and player, and asks for the start-up file last', async () => {
    const { page, context, errors } = await env.open({
      storage: { 'oxl.theme': 'soller', 'oxl.mode': 'light', 'oxl.locale': 'de' },
    });
    await splashGone(page);
    // The picture area reports its place as it mounts; the start-up sequence is the rest.
    const all = (await calls(page)).filter((c) => c.cmd !== 'update_video_bounds');
    const names = all.map((c) => c.cmd);
    assert.equal(names[0], 'show_main_window');
    assert.deepEqual([all[0].theme, all[0].mode, all[0].lang], ['soller', 'light', 'de']);
    // Steps 1 to 4 run back to back; the full-screen state follows the window's answer.
    assert.ok(indexOf(names, 'check_update') < indexOf(names, 'load_settings'));
    assert.ok(indexOf(names, 'show_main_window') < indexOf(names, 'is_fullscreen'));
    const order = ['load_settings', 'list_audio_devices', 'configure_audio', 'get_player_status', 'get_queue', 'get_startup_file'];
    for (let i = 1; i < order.length; i++) assert.ok(indexOf(names, order[i - 1]) < indexOf(names, order[i]), order[i]);
    assert.ok(indexOf(names, 'set_aspect_ratio') < indexOf(names, 'get_queue'));
    assert.equal(names.at(-1), 'get_startup_file');
    // The settings store's check, then the Configuration drawer's list once the settings are read.
    assert.deepEqual(await argsOf(page, 'list_audio_devices'), [{ host: 'wasapi' }, { host: 'wasapi' }]);
    assert.deepEqual(await progressSeen(page), [30, 70, 100]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a start-up file hides the splash at 70 and plays at once, whatever autoplayOnOpen says', async () => {
    const { page, context } = await env.open({
      answers: {
        get_startup_file: { value: '/media/show.m3u' },
        load_settings: { value: { autoplayOnOpen: false } },
      },
    });
    await splashGone(page);
    const names = await commandNames(page);
    assert.ok(indexOf(names, 'get_startup_file') < indexOf(names, 'load_media'));
    assert.deepEqual(await argsOf(page, 'load_media'), [{ path: '/media/show.m3u', autoplay: true }]);
    assert.deepEqual(await progressSeen(page), [30, 70]);
    await context.close();
  });

  it('without a start-up file the splash shows 100 for about 60 ms before it fades', async () => {
    const { page, context } = await env.open({});
    await page.waitForFunction(() => window.__progress.includes(100));
    const atHundred = Date.now();
    await splashGone(page);
    assert.ok(Date.now() - atHundred >= 60, 'the splash left before 60 ms had passed');
    await context.close();
  });

  it('a failing get_startup_file hides the splash and logs the start-up failure', async () => {
    const { page, context, warnings } = await env.open({
      answers: { get_startup_file: { error: 'broken' } },
    });
    await splashGone(page);
    assert.ok(warnings.some((w) => w.startsWith('Startup init failed:') && w.includes('broken')), warnings.join('\n'));
    await context.close();
  });

  it('a failing show_main_window is ignored and the full-screen state is read anyway', async () => {
    const { page, context } = await env.open({
      answers: { show_main_window: { error: 'no window' }, is_fullscreen: { value: true } },
    });
    await splashGone(page);
    const names = await commandNames(page);
    assert.ok(names.includes('is_fullscreen'));
    assert.ok(names.includes('get_startup_file'));
    await context.close();
  });

  it('paints the stored theme first unchecked, and checks it at mount', async () => {
    const { page, context } = await env.open({
      storage: { 'oxl.theme': 'mallorca-dark', 'oxl.mode': 'Dark', 'oxl.locale': 'xx' },
    });
    await splashGone(page);
    const themes = await page.evaluate(() => window.__themes);
    assert.equal(themes[0], 'mallorca-dark');
    assert.equal(themes.at(-1), 'illetes');
    const root = await page.evaluate(() => [
      document.documentElement.dataset.theme,
      document.documentElement.dataset.mode,
      document.documentElement.lang,
    ]);
    assert.deepEqual(root, ['illetes', 'dark', 'en']);
    const background = await page.evaluate(() => getComputedStyle(document.querySelector('.app-layout')).backgroundColor);
    assert.notEqual(background, 'rgba(0, 0, 0, 0)');
    await context.close();
  });

  it('stops the context menu and text selection of the page', async () => {
    const { page, context } = await env.open({});
    await splashGone(page);
    const prevented = await page.evaluate(() => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    const select = await page.evaluate(() => getComputedStyle(document.getElementById('app')).userSelect);
    assert.equal(select, 'none');
    await context.close();
  });

  it('shows outside text as text, never as markup', async () => {
    const { page, context } = await env.open({});
    await splashGone(page);
    await page.evaluate(() =>
      window.__mock.emit('player:failed', { filePath: 'udp://<img src=x onerror=alert(1)>', isLive: true }),
    );
    const toast = page.locator('.toaster .toast');
    await toast.waitFor();
    assert.equal(await toast.locator('img').count(), 0);
    assert.match(await toast.innerText(), /<img src=x onerror=alert\(1\)> could not be played\./);
    await context.close();
  });
});
