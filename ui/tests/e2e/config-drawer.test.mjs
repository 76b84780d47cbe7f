import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { outputDevice } from '../support/devices.js';
import { argsOf, sharedBrowser, splashGone, waitFor } from './harness.mjs';

const env = sharedBrowser();

const clear = (page) => page.evaluate(() => window.__mock.clear());
const now = (page) => page.evaluate(() => Date.now());
const savedSettings = async (page) => (await argsOf(page, 'save_settings')).map((a) => a.settings);
const toastTexts = async (page) => (await page.locator('.toaster .toast').allTextContents()).map((t) => t.trim());

async function started(options = {}) {
  const session = await env.open(options);
  const everything = [];
  session.page.on('console', (msg) => everything.push(msg.text()));
  session.console = everything;
  await splashGone(session.page);
  return session;
}

/** Opens the drawer from the top bar's menu and answers the dialog. */
async function openConfig(page) {
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('menuitem', { name: 'Configuration' }).click();
  const dialog = page.getByRole('dialog', { name: 'Configuration' });
  await dialog.waitFor();
  return dialog;
}

const tab = (dialog, name) => dialog.getByRole('tab', { name, exact: true });

/** Waits for one save of the settings and answers it with the time since `t0`. */
async function nextSave(page, t0) {
  const save = await waitFor(async () => (await page.evaluate(() => window.__mock.calls)).find((c) => c.cmd === 'save_settings'), {
    timeout: 2000,
  });
  return { settings: save.args.settings, after: save.at - t0 };
}

const devicesOf = (list) => list.map(([id, extra]) => outputDevice(id, extra));

// ASIO is offered only where the web view runs on Windows; these tests take its path there.
const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

/** Answers list_audio_devices per host, as set in the page. */
const listDevices = (page, byHost) =>
  page.evaluate((hosts) => window.__mock.answer('list_audio_devices', (args) => ({ value: hosts[args.host] ?? [] })), byHost);

describe('configuration drawer: frame and System tab', () => {
  it('always opens on System, closes by Escape in a field, traps focus and gives it back', async () => {
    const { page, context, errors } = await started();
    const menu = page.getByRole('button', { name: 'Menu' });
    let dialog = await openConfig(page);
    assert.equal(await tab(dialog, 'System').getAttribute('aria-selected'), 'true');
    await tab(dialog, 'Audio').click();
    assert.equal(await tab(dialog, 'Audio').getAttribute('aria-selected'), 'true');
    await dialog.getByLabel('Default Meter Mode').focus();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await menu.evaluate((el) => el === document.activeElement), 'focus went back to the menu button');

    dialog = await openConfig(page);
    assert.equal(await tab(dialog, 'System').getAttribute('aria-selected'), 'true');
    assert.equal(await tab(dialog, 'Audio').getAttribute('aria-selected'), 'false');
    const inDialog = () => page.evaluate(() => document.querySelector('[role=dialog]').contains(document.activeElement));
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inDialog(), `Tab ${i + 1} left the dialog`);
    }
    await page.keyboard.press('Shift+Tab');
    assert.ok(await inDialog());
    // A shortcut key does nothing while the drawer is open.
    await clear(page);
    await dialog.getByRole('tab', { name: 'System' }).focus();
    await page.keyboard.press('KeyM');
    await dialog.getByLabel('Start in Fullscreen').focus();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await argsOf(page, 'set_mute'), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('writes each setting and saves it 400 ms after the change', async () => {
    const { page, context } = await started();
    const dialog = await openConfig(page);
    const cases = [
      ['Autoplay on Open', (d) => d.getByLabel('Autoplay on Open').uncheck(), { autoplayOnOpen: false }],
      ['Start in Fullscreen', (d) => d.getByLabel('Start in Fullscreen').check(), { startFullscreen: true }],
      ['Get Artwork from Internet', (d) => d.getByLabel('Get Artwork from Internet').check(), { artworkOnline: true }],
      ['Aspect Ratio', (d) => d.getByLabel('Aspect Ratio').selectOption('4:3'), { defaultAspectRatio: '4:3' }],
      ['Default Meter Mode', async (d) => {
        await tab(d, 'Audio').click();
        await d.getByLabel('Default Meter Mode').selectOption('lufs');
      }, { meterMode: 'lufs' }],
      ['bar style', (d) => d.getByRole('button', { name: '2 · LED Ladder' }).click(), { meterBarStyle: 'ladder' }],
    ];
    for (const [name, act, expected] of cases) {
      await clear(page);
      const t0 = await now(page);
      await act(dialog);
      const { settings, after } = await nextSave(page, t0);
      assert.ok(after >= 400, `${name}: saved after ${after} ms`);
      for (const [key, value] of Object.entries(expected)) assert.equal(settings[key], value, name);
      assert.equal(Object.keys(settings).length, 17);
    }
    assert.equal(await dialog.getByRole('button', { name: '2 · LED Ladder' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await dialog.getByRole('button', { name: '1 · Continuous' }).getAttribute('aria-pressed'), 'false');
    await context.close();
  });

  it('changes the picture at once when the aspect ratio changes', async () => {
    const { page, context } = await started();
    const dialog = await openConfig(page);
    await clear(page);
    await dialog.getByLabel('Aspect Ratio').selectOption('21:9');
    await waitFor(async () => (await argsOf(page, 'set_aspect_ratio')).length === 1);
    assert.deepEqual(await argsOf(page, 'set_aspect_ratio'), [{ aspect: '21:9' }]);
    // Long before the settings are written.
    assert.deepEqual(await argsOf(page, 'save_settings'), []);
    await context.close();
  });

  it('Show Artwork off disables the online box without changing its value', async () => {
    const { page, context } = await started({ answers: { load_settings: { value: { artworkOnline: true } } } });
    const dialog = await openConfig(page);
    const online = dialog.getByLabel('Get Artwork from Internet');
    assert.ok(await online.isEnabled());
    await clear(page);
    await dialog.getByLabel('Show Artwork', { exact: false }).first().uncheck();
    assert.ok(await online.isDisabled());
    assert.ok(await online.isChecked());
    const row = online.locator('xpath=..');
    assert.equal(await row.evaluate((el) => getComputedStyle(el).opacity), '0.5');
    const { settings } = await nextSave(page, 0);
    assert.equal(settings.showArtwork, false);
    assert.equal(settings.artworkOnline, true);
    await dialog.getByLabel('Show Artwork', { exact: false }).first().check();
    assert.ok(await online.isEnabled());
    await context.close();
  });
});

describe('configuration drawer: Audio tab', () => {
  it('repairs a stored device that has gone: the default one is selected, saved and applied', async () => {
    const { page, context } = await started({
      answers: {
        load_settings: { value: { audioDeviceId: 'desk' } },
        list_audio_devices: { value: devicesOf([['desk'], ['main', { default: true }], ['spare']]) },
      },
    });
    // The drawer was listed once the settings were read; the stored device still existed then.
    assert.ok((await argsOf(page, 'configure_audio')).every((a) => a.config.deviceId === 'desk'));

    await listDevices(page, { wasapi: devicesOf([['spare'], ['main', { default: true }]]) });
    await clear(page);
    const t0 = await now(page);
    const dialog = await openConfig(page);
    await waitFor(async () => (await argsOf(page, 'configure_audio')).length > 0);
    assert.deepEqual(await argsOf(page, 'configure_audio'), [
      { config: { host: 'wasapi', deviceId: 'main', channelPair: 0, sampleRate: 48000 } },
    ]);
    const { settings, after } = await nextSave(page, t0);
    assert.equal(settings.audioDeviceId, 'main');
    assert.ok(after >= 400);
    await tab(dialog, 'Audio').click();
    const device = dialog.getByLabel('Audio Output Device');
    assert.equal(await device.inputValue(), 'main');
    assert.deepEqual(await device.locator('option').allTextContents(), ['SPARE', 'MAIN (Default Output Device)']);
    await context.close();
  });

  it('switching the host resets the pair and device; asio offers the pairs and rates of its device', async () => {
    const { page, context } = await started({
      userAgent: windows,
      answers: { load_settings: { value: { audioDeviceId: 'sys-b', asioChannelPair: 3, asioSampleRate: 96000 } } },
    });
    await listDevices(page, {
      wasapi: devicesOf([['sys-a', { default: true }], ['sys-b']]),
      asio: devicesOf([['eight', { channelCount: 8, supportedSampleRates: [44100, 96000] }], ['stereo', { default: true, supportedSampleRates: [] }]]),
    });
    const dialog = await openConfig(page);
    await tab(dialog, 'Audio').click();
    const host = dialog.getByLabel('Audio Interface / Driver');
    assert.deepEqual(await host.locator('option').allTextContents(), [
      'System Audio (PulseAudio / PipeWire)',
      'ASIO (Audio Stream Input/Output)',
    ]);
    assert.equal(await dialog.getByLabel('Stereo Output Channels (Channel Pair)').count(), 0);
    await clear(page);
    await host.selectOption('asio');
    await waitFor(async () => (await argsOf(page, 'configure_audio')).length >= 2);
    for (const a of await argsOf(page, 'configure_audio')) {
      assert.deepEqual(a, { config: { host: 'asio', deviceId: 'stereo', channelPair: 0, sampleRate: 96000 } });
    }
    const pair = dialog.getByLabel('Stereo Output Channels (Channel Pair)');
    const rate = dialog.getByLabel('ASIO Sample Rate');
    assert.deepEqual(await pair.locator('option').allTextContents(), ['Channels 1 & 2']);
    assert.deepEqual(await rate.locator('option').allTextContents(), [
      '44,100 Hz',
      '48,000 Hz (broadcast standard)',
      '96,000 Hz',
      '192,000 Hz',
    ]);
    assert.equal(await rate.inputValue(), '96000');
    assert.equal(await dialog.getByLabel('Audio Output Device').inputValue(), 'stereo');

    // The eight-channel device: four pairs and its own rates; the choices are applied.
    await clear(page);
    await dialog.getByLabel('Audio Output Device').selectOption('eight');
    assert.deepEqual(await pair.locator('option').allTextContents(), ['Channels 1 & 2', 'Channels 3 & 4', 'Channels 5 & 6', 'Channels 7 & 8']);
    assert.deepEqual(await rate.locator('option').allTextContents(), ['44,100 Hz', '96,000 Hz']);
    await pair.selectOption('2');
    await rate.selectOption('44100');
    await waitFor(async () => (await argsOf(page, 'configure_audio')).length === 3);
    assert.deepEqual((await argsOf(page, 'configure_audio')).at(-1), {
      config: { host: 'asio', deviceId: 'eight', channelPair: 2, sampleRate: 44100 },
    });
    const { settings } = await nextSave(page, 0);
    assert.deepEqual([settings.audioHost, settings.audioDeviceId, settings.asioChannelPair, settings.asioSampleRate], ['asio', 'eight', 2, 44100]);
    await context.close();
  });

  it('offers only the system audio where the web view does not run on Windows', async () => {
    const { page, context } = await started();
    assert.ok(!(await page.evaluate(() => navigator.userAgent)).includes('Windows'));
    const dialog = await openConfig(page);
    await tab(dialog, 'Audio').click();
    const host = dialog.getByLabel('Audio Interface / Driver');
    assert.deepEqual(await host.locator('option').allTextContents(), ['System Audio (PulseAudio / PipeWire)']);
    assert.equal(await host.inputValue(), 'wasapi');
    await context.close();
  });

  it('a host that lists nothing (asio here) turns back into the system host with its default device', async () => {
    const { page, context } = await started({ userAgent: windows, answers: { load_settings: { value: { audioDeviceId: 'sys-b' } } } });
    await listDevices(page, { wasapi: devicesOf([['sys-a', { default: true }], ['sys-b']]), asio: [] });
    const dialog = await openConfig(page);
    await tab(dialog, 'Audio').click();
    await clear(page);
    await dialog.getByLabel('Audio Interface / Driver').selectOption('asio');
    await waitFor(async () => (await argsOf(page, 'configure_audio')).length >= 2);
    const applied = await argsOf(page, 'configure_audio');
    assert.ok(applied.every((a) => a.config.host === 'wasapi' && a.config.deviceId === 'sys-a'), JSON.stringify(applied));
    assert.equal(await dialog.getByLabel('Audio Interface / Driver').inputValue(), 'wasapi');
    assert.equal(await dialog.getByLabel('ASIO Sample Rate').count(), 0);
    await context.close();
  });

  it('writes the rates with the grouping of the language, Swiss for German', async () => {
    const { page, context } = await started({
      userAgent: windows,
      storage: { 'oxl.locale': 'de' },
      answers: { load_settings: { value: { audioHost: 'asio' } } },
    });
    await listDevices(page, { wasapi: devicesOf([['sys', { default: true }]]), asio: devicesOf([['stereo', { supportedSampleRates: [] }]]) });
    await page.getByRole('button', { name: 'Menü' }).click();
    await page.getByRole('menuitem', { name: 'Einstellungen' }).click();
    const dialog = page.getByRole('dialog');
    await tab(dialog, 'Audio').click();
    const labels = await dialog.locator('select').last().locator('option').allTextContents();
    assert.match(labels[1], /^48['’]000 Hz \(Rundfunkstandard\)$/);
    assert.match(labels[3], /^192['’]000 Hz$/);
    await context.close();
  });
});

/**
 * A stand-in for the remote-control back end inside the page: it checks and keeps the three
 * records like the real commands, and answers a port in `busy` with a failed bind.
 */
async function remoteBackEnd(page, { allow = [], osc = {}, ws = {}, busy = [], refuse = [] } = {}) {
  await page.evaluate(
    ({ allow, osc, ws, busy, refuse }) => {
      const state = {
        allow,
        osc: { enabled: false, port: 9266, targets: [], ...osc },
        ws: { enabled: false, port: 9266, token: '', ...ws },
      };
      const status = (s) =>
        s.enabled && busy.includes(s.port) ? { running: false, error: 'Address already in use (os error 98)' } : { running: s.enabled, error: null };
      const m = window.__mock;
      window.__remote = state;
      m.answer('get_remote_settings', () => ({ value: { allow: state.allow } }));
      m.answer('get_osc_settings', () => ({ value: state.osc }));
      m.answer('get_ws_settings', () => ({ value: state.ws }));
      m.answer('osc_status', () => ({ value: status(state.osc) }));
      m.answer('ws_status', () => ({ value: status(state.ws) }));
      m.answer('set_remote_settings', ({ settings }) => {
        const list = settings.allow.map((e) => e.trim()).filter((e) => e !== '');
        const bad = list.find((e) => !/^[0-9a-f.:*?]+$/.test(e.toLowerCase()));
        if (bad !== undefined) return { error: { kind: 'rule', entry: bad } };
        state.allow = list;
        return { value: { allow: list } };
      });
      m.answer('set_osc_settings', ({ settings }) => {
        if (refuse.includes('osc')) return { error: { kind: 'save', message: 'disk full' } };
        if (settings.port === 0) return { error: { kind: 'port' } };
        const bad = settings.targets.find((t) => !/^.+:\d+$/.test(t));
        if (bad !== undefined) return { error: { kind: 'target', entry: bad } };
        state.osc = settings;
        return { value: status(settings) };
      });
      m.answer('set_ws_settings', ({ settings }) => {
        if (refuse.includes('ws')) return { error: { kind: 'save', message: 'disk full' } };
        state.ws = { ...settings, token: settings.token.trim() };
        return { value: status(state.ws) };
      });
    },
    { allow, osc, ws, busy, refuse },
  );
}

async function remoteTab(backEnd) {
  const session = await started();
  await remoteBackEnd(session.page, backEnd);
  const dialog = await openConfig(session.page);
  await tab(dialog, 'Remote').click();
  await dialog.getByLabel('Allowed senders').waitFor();
  return { ...session, dialog };
}

describe('configuration drawer: Remote tab', () => {
  it('sends the allow list and the targets trimmed, shows them as saved, and keeps a refused text with its toast', async () => {
    const { page, context, dialog } = await remoteTab({ allow: ['10.0.0.1'] });
    const allow = dialog.getByLabel('Allowed senders');
    assert.equal(await allow.inputValue(), '10.0.0.1');
    assert.equal(await allow.getAttribute('spellcheck'), 'false');
    await allow.fill('  10.0.0.5 \n\n\t192.168.1.*  \r\n');
    await dialog.getByLabel('OSC port (UDP)').focus();
    await waitFor(async () => (await argsOf(page, 'set_remote_settings')).length === 1);
    assert.deepEqual(await argsOf(page, 'set_remote_settings'), [{ settings: { allow: ['10.0.0.5', '192.168.1.*'] } }]);
    await waitFor(async () => (await allow.inputValue()) === '10.0.0.5\n192.168.1.*');

    const typed = '10.0.0.5\nstudio-pc\n';
    await allow.fill(typed);
    await dialog.getByLabel('OSC port (UDP)').focus();
    await page.locator('.toaster .toast', { hasText: 'Not an address: studio-pc' }).waitFor();
    assert.equal(await allow.inputValue(), typed);
    assert.deepEqual(await page.evaluate(() => window.__remote.allow), ['10.0.0.5', '192.168.1.*']);
    // Leaving the field unchanged sends nothing.
    await allow.focus();
    await dialog.getByLabel('OSC port (UDP)').focus();
    assert.equal((await argsOf(page, 'set_remote_settings')).length, 2);

    // Feedback targets go the same way: trimmed, and a refused one named in its toast.
    const targets = dialog.getByLabel('Feedback targets');
    await targets.fill(' 10.0.0.9:9000 \n\n');
    await allow.focus();
    await waitFor(async () => (await targets.inputValue()) === '10.0.0.9:9000');
    assert.deepEqual(await argsOf(page, 'set_osc_settings'), [{ settings: { enabled: false, port: 9266, targets: ['10.0.0.9:9000'] } }]);
    await targets.fill('10.0.0.9:9000\ndesk');
    await allow.focus();
    await page.locator('.toaster .toast', { hasText: 'Not host:port: desk' }).waitFor();
    assert.equal(await targets.inputValue(), '10.0.0.9:9000\ndesk');
    assert.deepEqual(await page.evaluate(() => window.__remote.osc.targets), ['10.0.0.9:9000']);
    await context.close();
  });

  it('refuses ports 0, 65536, 12.5 and an empty field without sending, and sends a good one with the targets', async () => {
    const { page, context, dialog } = await remoteTab({ osc: { targets: ['10.0.0.9:9000'] } });
    const cases = [
      ['OSC port (UDP)', 'set_osc_settings'],
      ['Control API port (TCP)', 'set_ws_settings'],
    ];
    for (const [label, command] of cases) {
      const field = dialog.getByLabel(label);
      assert.equal(await field.inputValue(), '9266');
      for (const bad of ['0', '65536', '12.5', '']) {
        await field.fill(bad);
        await field.press('Enter');
        await page.locator('.toaster .toast', { hasText: 'The port must be between 1 and 65535.' }).waitFor();
        assert.equal(await field.inputValue(), bad, 'the field keeps the bad value');
      }
      await field.focus();
      await dialog.getByLabel('Allowed senders').focus();
      assert.deepEqual(await argsOf(page, command), [], label);
      await field.fill('9300');
      await field.press('Enter');
      await waitFor(async () => (await argsOf(page, command)).length === 1);
    }
    assert.deepEqual(await argsOf(page, 'set_osc_settings'), [{ settings: { enabled: false, port: 9300, targets: ['10.0.0.9:9000'] } }]);
    assert.deepEqual(await argsOf(page, 'set_ws_settings'), [{ settings: { enabled: false, port: 9300, token: '' } }]);
    await context.close();
  });

  it('OSC on a busy port stays on with a red "Not running" badge and the UDP warning', async () => {
    const { page, context, dialog } = await remoteTab({ busy: [9266] });
    const box = dialog.getByLabel('OSC enabled');
    const badge = dialog.locator('.badge').first();
    assert.equal(await badge.textContent(), 'Off');
    await box.check();
    await waitFor(async () => (await badge.textContent()) === 'Not running');
    assert.ok(await box.isChecked());
    assert.deepEqual(await argsOf(page, 'set_osc_settings'), [{ settings: { enabled: true, port: 9266, targets: [] } }]);
    assert.equal(await badge.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(220, 38, 38)');
    const warning = dialog.getByText('UDP port 9266 could not be opened — another program may be using it.');
    assert.equal(await warning.getAttribute('title'), 'Address already in use (os error 98)');

    // Another port opens: green "Running", no warning.
    const port = dialog.getByLabel('OSC port (UDP)');
    await port.fill('9267');
    await port.press('Enter');
    await waitFor(async () => (await badge.textContent()) === 'Running');
    assert.equal(await badge.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(34, 197, 94)');
    assert.equal(await warning.count(), 0);
    await context.close();
  });

  it('a refused enable puts the box back and tells why', async () => {
    const { page, context, dialog } = await remoteTab({ refuse: ['osc', 'ws'] });
    for (const label of ['OSC enabled', 'Control API enabled']) {
      const box = dialog.getByLabel(label);
      await box.click();
      await waitFor(async () => !(await box.isChecked()));
    }
    assert.deepEqual(await toastTexts(page), ['The setting could not be saved: disk full']);
    assert.deepEqual(await dialog.locator('.badge').allTextContents(), ['Off', 'Off']);
    await context.close();
  });

  it('the token is masked, revealable, stored trimmed, and an empty one warns', async () => {
    const { page, context, dialog, console: lines } = await remoteTab({});
    const token = dialog.getByLabel('Control API token');
    assert.equal(await token.getAttribute('type'), 'password');
    assert.equal(await token.getAttribute('placeholder'), 'Token — empty means read-only');
    const noToken = dialog.getByText('No token: the API is read-only.', { exact: false });
    assert.equal(await noToken.count(), 0);
    await dialog.getByLabel('Control API enabled').check();
    await noToken.waitFor();

    await token.fill('  s3cret-Token ');
    await token.press('Enter');
    await waitFor(async () => (await token.inputValue()) === 's3cret-Token');
    assert.deepEqual((await argsOf(page, 'set_ws_settings')).at(-1), { settings: { enabled: true, port: 9266, token: 's3cret-Token' } });
    await noToken.waitFor({ state: 'detached' });

    await dialog.getByRole('button', { name: 'Show token' }).click();
    assert.equal(await token.getAttribute('type'), 'text');
    await dialog.getByRole('button', { name: 'Hide token' }).click();
    assert.equal(await token.getAttribute('type'), 'password');
    // Enabling OSC or changing the Control API port keeps sending the token as it stands.
    const port = dialog.getByLabel('Control API port (TCP)');
    await port.fill('9400');
    await port.press('Enter');
    await waitFor(async () => (await argsOf(page, 'set_ws_settings')).length === 3);
    assert.equal((await argsOf(page, 'set_ws_settings')).at(-1).settings.token, 's3cret-Token');
    assert.ok(!lines.some((l) => l.includes('s3cret')), 'the token reached the console');
    await context.close();
  });

  it('without the remote-control back end the tab stays empty and a set failure becomes a toast', async () => {
    const { page, context, warnings } = await started({
      answers: { get_remote_settings: { error: 'Command get_remote_settings not found' } },
    });
    const dialog = await openConfig(page);
    await tab(dialog, 'Remote').click();
    await waitFor(() => warnings.some((w) => w.startsWith('Failed to load the remote settings:')));
    assert.equal(await dialog.getByRole('tabpanel').locator('textarea, input').count(), 0);

    await remoteBackEnd(page, {});
    await page.evaluate(() => window.__mock.answer('set_osc_settings', { error: 'Command set_osc_settings not found' }));
    await tab(dialog, 'System').click();
    await tab(dialog, 'Remote').click();
    await dialog.getByLabel('OSC enabled').click();
    await page.locator('.toaster .toast', { hasText: 'The setting could not be saved: Command set_osc_settings not found' }).waitFor();
    assert.ok(!(await dialog.getByLabel('OSC enabled').isChecked()));
    await context.close();
  });
});
