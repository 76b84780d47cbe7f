import assert from 'node:assert/strict';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { build } from 'esbuild';
import { argsOf, sharedBrowser, splashGone, uiRoot, waitFor } from './harness.mjs';

// About, Credits, the licence agreement, History, News, the User Manual and Feedback on the built
// page with the mock bridge.
const env = sharedBrowser();
let licenceTexts;
before(async () => {
  const bundle = await build({
    entryPoints: [join(uiRoot, 'src/content/licence.ts')],
    bundle: true,
    format: 'esm',
    write: false,
  });
  ({ licenceTexts } = await import(`data:text/javascript,${encodeURIComponent(bundle.outputFiles[0].text)}`));
});

const SERIAL = 'KWEN0123456789abcdef01234567';
const ABOUT = 'About Sorvanta Player';

async function started(options = {}) {
  const session = await env.open(options);
  await splashGone(session.page);
  return session;
}

/** Opens a dialog from the top bar's menu, as the user does. */
async function fromMenu(page, entry) {
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('menuitem', { name: entry }).click();
}

const dialog = (page, name) => page.getByRole('dialog', { name, exact: true });
const dialogNames = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[role=dialog]')].map(
      (d) => d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby'))?.textContent,
    ),
  );
/** Waits until exactly these dialogs are in the page (a closing drawer slides out first). */
const onlyDialogs = (page, names) =>
  waitFor(async () => JSON.stringify(await dialogNames(page)) === JSON.stringify(names), { timeout: 5000 }).catch(
    async () => assert.deepEqual(await dialogNames(page), names),
  );
/** The accessible name of the dialog that holds the focused element, and that element's label. */
const focus = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const d = el?.closest('[role=dialog]');
    return {
      dialog: d ? (d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby'))?.textContent) : null,
      label: el?.getAttribute('aria-label') ?? el?.textContent?.trim() ?? null,
    };
  });
/** Clicks an element without hit-testing: the centred dialogs cover the top bar. */
const clickBehind = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
const toasts = (page) => page.locator('.toaster .toast').count();

describe('About', () => {
  it('shows "—" until the serial arrives, then seven groups of four', async () => {
    const { page } = await started({
      answers: { machine_serial: { delayMs: 1500, value: SERIAL }, app_version: { value: '35.1010' } },
    });
    await fromMenu(page, 'About');
    const about = dialog(page, ABOUT);
    const serial = about.locator('.serial');
    assert.equal(await serial.textContent(), '—');
    await waitFor(async () => (await serial.textContent()) !== '—', { timeout: 6000 });
    const shown = await serial.textContent();
    assert.equal(shown, 'KWEN-0123-4567-89ab-cdef-0123-4567');
    assert.equal(shown.split('-').length, 7);
    assert.equal(await about.getByTitle('Version History').textContent(), '35.1010');
    assert.match(await about.textContent(), /Engine:\s*LibVLC 3\.0 decoding · PulseAudio \/ PipeWire audio output/);
    assert.match(await about.textContent(), new RegExp(`© ${new Date().getFullYear()} Quorvel AG`));
  });

  it('keeps "35.1009" and "—" when the back end cannot answer, and asks again at the next opening', async () => {
    const { page } = await started({
      answers: { machine_serial: { error: 'Command machine_serial not found' }, app_version: { error: 'no version' } },
    });
    const asked = async () => (await argsOf(page, 'machine_serial')).length;
    await fromMenu(page, 'About');
    const about = dialog(page, ABOUT);
    await waitFor(async () => (await asked()) === 1);
    await page.waitForTimeout(100);
    assert.equal(await about.locator('.serial').textContent(), '—');
    assert.equal(await about.getByTitle('Version History').textContent(), '35.1009');
    assert.equal(await toasts(page), 0);

    await page.keyboard.press('Escape');
    await onlyDialogs(page, []);
    await page.evaluate((serial) => window.__mock.answer('machine_serial', { value: serial }), SERIAL);
    await fromMenu(page, 'About');
    await waitFor(async () => (await dialog(page, ABOUT).locator('.serial').textContent()) !== '—');
    assert.equal(await asked(), 2);
    // Once known, the serial is not asked for again.
    await page.keyboard.press('Escape');
    await onlyDialogs(page, []);
    await fromMenu(page, 'About');
    await page.waitForTimeout(100);
    assert.equal(await asked(), 2);
  });

  it('opens the maker\'s web site from the logo and the copyright line', async () => {
    const { page } = await started();
    await fromMenu(page, 'About');
    const about = dialog(page, ABOUT);
    const logo = about.getByRole('button', { name: 'Quorvel AG', exact: true });
    const address = await logo.getAttribute('title');
    assert.match(address, /^https:\/\//);
    await logo.click();
    await about.getByRole('button', { name: /Quorvel AG\. All rights reserved/ }).click();
    assert.deepEqual(await argsOf(page, 'open_url'), [{ url: address }, { url: address }]);
  });
});

describe('About hands over to Credits, the licence agreement and History', () => {
  for (const [button, name] of [
    ['Credits & Attributions', 'Credits & Attributions'],
    ['EULA', 'EULA'],
  ]) {
    it(`${button}: replaces About, Escape leads back into About, a second Escape closes it`, async () => {
      const { page } = await started();
      await fromMenu(page, 'About');
      await dialog(page, ABOUT).getByRole('button', { name: button, exact: true }).click();
      await onlyDialogs(page, [name]);
      assert.equal((await focus(page)).dialog, name);

      await page.keyboard.press('Escape');
      await onlyDialogs(page, [ABOUT]);
      assert.equal((await focus(page)).dialog, ABOUT);

      await page.keyboard.press('Escape');
      await onlyDialogs(page, []);
      // Focus goes back to where it was before About opened.
      assert.equal((await focus(page)).label, 'Menu');
    });
  }

  it('the version number opens History with focus on its close button; its close button leads back', async () => {
    const { page } = await started();
    await fromMenu(page, 'About');
    await dialog(page, ABOUT).getByTitle('Version History').click();
    await onlyDialogs(page, ['Version History']);
    assert.deepEqual(await focus(page), { dialog: 'Version History', label: 'Close' });
    const frame = dialog(page, 'Version History').locator('iframe');
    assert.equal(await frame.getAttribute('src'), './history.html');
    assert.equal(await frame.getAttribute('title'), 'Version History');

    await dialog(page, 'Version History').getByRole('button', { name: 'Close' }).click();
    await onlyDialogs(page, [ABOUT]);
    assert.equal((await focus(page)).dialog, ABOUT);
  });

  it('the licence agreement is shown in Italian, and in English for English', async () => {
    for (const [locale, text] of [
      ['it', licenceTexts.it],
      ['en', licenceTexts.en],
    ]) {
      const { page } = await started({ storage: { 'oxl.locale': locale } });
      await fromMenu(page, locale === 'it' ? 'Informazioni' : 'About');
      await page.locator('.drawer-panel').getByRole('button', { name: 'EULA', exact: true }).click();
      const eula = dialog(page, 'EULA');
      await eula.waitFor();
      assert.deepEqual(await eula.locator('h3').allTextContents(), text.sections.map((s) => s.title));
      assert.deepEqual(await eula.locator('p.intro').allTextContents(), text.intro);
      assert.equal(await eula.locator('.copyright').textContent(), text.copyright);
    }
  });
});

describe('News', () => {
  for (const [what, answer] of [
    ['the probe answers false', { delayMs: 1500, value: false }],
    ['the probe fails', { delayMs: 1500, error: 'Command probe_url not found' }],
  ]) {
    it(`${what}: "Loading…", then the version history, with no notice`, async () => {
      const { page } = await started({ answers: { probe_url: answer } });
      await fromMenu(page, 'News');
      const news = dialog(page, 'News & Releases');
      await news.waitFor();
      assert.equal(await news.locator('.loading').textContent(), 'Loading…');
      assert.equal(await news.locator('iframe').count(), 0);
      const frame = news.locator('iframe');
      await frame.waitFor({ timeout: 6000 });
      assert.equal(await frame.getAttribute('src'), '/history.html');
      assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-same-origin');
      assert.equal(await frame.getAttribute('title'), 'News & Releases');
      await waitFor(() => page.frames().some((f) => f.url().endsWith('/history.html')));
      assert.equal(await news.locator('.loading').count(), 0);
      assert.equal(await toasts(page), 0);
      const [probe] = await argsOf(page, 'probe_url');
      assert.match(probe.url, /^https:\/\/[^/]+\/news\/index\.html$/);
    });
  }

  it('shows the news page when it can be reached, sandboxed, and probes again at every opening', async () => {
    const { page, context } = await started({ answers: { probe_url: { value: true } } });
    // The configured news address is answered here instead of by the maker's server.
    let newsRequests = 0;
    await context.route(
      (url) => url.pathname === '/news/index.html',
      (route) => {
        newsRequests += 1;
        return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>news</title><h1>Latest news</h1>' });
      },
    );
    await fromMenu(page, 'News');
    const frame = dialog(page, 'News & Releases').locator('iframe');
    await frame.waitFor();
    const [probe] = await argsOf(page, 'probe_url');
    assert.equal(await frame.getAttribute('src'), probe.url);
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-same-origin');
    const framed = await waitFor(() => page.frames().find((f) => f.url() === probe.url));
    assert.equal(await framed.locator('h1').textContent(), 'Latest news');

    await page.keyboard.press('Escape');
    await onlyDialogs(page, []);
    await page.evaluate(() => {
      window.__mock.answer('probe_url', { delayMs: 1500, value: false });
      window.__framesAdded = [];
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            const f = n.tagName === 'IFRAME' ? n : n.querySelector?.('iframe');
            if (f) window.__framesAdded.push(f.getAttribute('src'));
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await fromMenu(page, 'News');
    assert.equal(await dialog(page, 'News & Releases').locator('.loading').count(), 1);
    await waitFor(async () => (await frame.getAttribute('src').catch(() => null)) === '/history.html', { timeout: 6000 });
    assert.equal((await argsOf(page, 'probe_url')).length, 2);
    // The page of the first opening never showed again while the second probe was out.
    assert.deepEqual(await page.evaluate(() => window.__framesAdded), ['/history.html']);
    assert.equal(newsRequests, 1);
  });

  it('closes on a click on the backdrop, not on a click in the box, and stacks above everything but the splash', async () => {
    const { page } = await started({ answers: { probe_url: { value: false } } });
    await fromMenu(page, 'News');
    const news = dialog(page, 'News & Releases');
    await news.locator('iframe').waitFor();
    assert.equal(await news.evaluate((d) => getComputedStyle(d).zIndex), '9000');
    assert.equal(await news.getAttribute('aria-modal'), 'true');
    assert.equal(await news.getAttribute('tabindex'), '-1');
    assert.equal((await focus(page)).dialog, 'News & Releases');
    const box = await news.locator('.centred-box').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + 20);
    assert.equal(await news.count(), 1);
    await page.mouse.click(5, 5);
    await onlyDialogs(page, []);
  });
});

describe('User Manual', () => {
  it('follows a change of language at once and keeps the theme in the new page', async () => {
    const { page } = await started();
    await fromMenu(page, 'User Manual');
    const manual = page.locator('.centred-backdrop');
    assert.equal(await manual.getAttribute('aria-label'), 'User Manual');
    const frame = manual.locator('iframe');
    assert.equal(await frame.getAttribute('src'), './manual/user_manual_en.html');
    const framed = () => page.frames().find((f) => f.url().includes('/manual/user_manual_'));
    await waitFor(async () => (await framed()?.evaluate(() => !!document.getElementById('sv-manual-theme'))) === true);
    assert.equal(await framed().evaluate(() => document.documentElement.lang), 'en');

    await clickBehind(page, 'button[aria-label="Language"]');
    await clickBehind(page, '[role=listbox] [role=option]:nth-child(2)'); // Deutsch
    assert.equal(await frame.getAttribute('src'), './manual/user_manual_de.html');
    await waitFor(async () => (await framed()?.evaluate(() => document.documentElement.lang).catch(() => null)) === 'de');
    await waitFor(async () => (await framed().evaluate(() => !!document.getElementById('sv-manual-theme'))) === true);
    assert.equal(await manual.getAttribute('aria-label'), 'Benutzerhandbuch');
  });
});

describe('theme of the framed pages', () => {
  // The page's colour of a property as the frame should compute it, and what the frame computes.
  const pageColour = (page, property) =>
    page.evaluate((p) => {
      const probe = document.createElement('div');
      probe.style.color = `var(${p})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    }, property);
  const framedColours = (frame) =>
    frame.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      fg: getComputedStyle(document.body).color,
      style: document.getElementById('sv-manual-theme')?.textContent ?? null,
    }));

  const cases = [
    { name: 'History', open: async (page) => {
      await fromMenu(page, 'About');
      await dialog(page, ABOUT).getByTitle('Version History').click();
    }, match: '/history.html', bg: '--bg-card' },
    { name: 'the manual', open: (page) => fromMenu(page, 'User Manual'), match: '/manual/user_manual_en.html', bg: '--bg' },
  ];
  const switches = [
    ['light/dark', (page) => clickBehind(page, 'button[aria-label="Toggle dark/light mode"]')],
    ['theme', async (page) => {
      await clickBehind(page, '#kwen-topbar .pop:first-child > .trigger');
      await clickBehind(page, '[role=listbox] [role=option]:nth-child(16)'); // Soller
    }],
  ];

  for (const c of cases) {
    for (const [what, flip] of switches) {
      it(`${c.name} takes the page's colours and follows a ${what} switch`, async () => {
        const { page } = await started();
        await c.open(page);
        const frame = await waitFor(() => page.frames().find((f) => f.url().endsWith(c.match)));
        const expected = async () => ({ bg: await pageColour(page, c.bg), fg: await pageColour(page, '--fg') });
        await waitFor(async () => (await framedColours(frame)).style !== null);
        const before = await framedColours(frame);
        assert.deepEqual({ bg: before.bg, fg: before.fg }, await expected());

        await flip(page);
        const want = await expected();
        assert.notEqual(want.bg, before.bg);
        await waitFor(async () => (await framedColours(frame)).bg === want.bg, { timeout: 4000 });
        const now = await framedColours(frame);
        assert.equal(now.fg, want.fg);
        assert.match(now.style, /scrollbar-width: thin;/);
        if (c.name === 'the manual') assert.match(now.style, /--accent2: color-mix\(in srgb, .+ 72%, #000\);/);
        else assert.doesNotMatch(now.style, /--accent2/);
      });
    }
  }
});

describe('Feedback', () => {
  async function openFeedback(options) {
    const session = await started(options);
    await fromMenu(session.page, 'Feedback');
    const form = dialog(session.page, 'Feedback');
    await form.waitFor();
    return { ...session, form, send: form.getByRole('button', { name: /Send Feedback|Sending…/ }) };
  }

  it('sends only a message with something in it; name and email may stay empty', async () => {
    const { page, form, send } = await openFeedback();
    for (const [text, enabled] of [
      ['', false],
      ['   ', false],
      [' \n\t \n', false],
      ['\u00a0\u2003', false],
      ['x', true],
      ['  Hello  ', true],
    ]) {
      await form.getByPlaceholder('Please describe the issue or suggestion…').fill(text);
      assert.equal(await send.isEnabled(), enabled, JSON.stringify(text));
    }
    await send.click();
    await waitFor(async () => (await argsOf(page, 'send_feedback')).length === 1);
    assert.deepEqual(await argsOf(page, 'send_feedback'), [
      { payload: { category: 'suggestion', name: '', email: '', message: '  Hello  ' } },
    ]);
  });

  it('after a successful send closes 1.5 s later with the message emptied and the rest kept', async () => {
    const { page, form, send } = await openFeedback({ answers: { send_feedback: { delayMs: 800, value: null } } });
    await form.getByRole('combobox').selectOption('bug');
    await form.getByPlaceholder('Your name').fill(' Ada ');
    await form.getByPlaceholder('name@example.com').fill('ada@example.org');
    await form.getByPlaceholder('Please describe the issue or suggestion…').fill('The meter froze.');
    // When the success shows and when the drawer goes, as the page sees it.
    await page.evaluate(() => {
      window.__feedbackTimes = {};
      new MutationObserver(() => {
        const t = window.__feedbackTimes;
        if (!t.success && document.querySelector('.status.success')) t.success = performance.now();
        if (t.success && !t.closed && !document.querySelector('textarea')) t.closed = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
    });
    // Read in the page right after the click, while the answer is still out.
    const whileSending = await send.evaluate(async (button) => {
      button.click();
      await new Promise((r) => requestAnimationFrame(r));
      return [button.textContent.trim(), button.disabled];
    });
    assert.deepEqual(whileSending, ['Sending…', true]);
    await form.locator('.status.success').waitFor();
    assert.equal(await form.locator('.status').textContent(), 'Feedback sent successfully. Thank you!');
    assert.deepEqual(await argsOf(page, 'send_feedback'), [
      { payload: { category: 'bug', name: ' Ada ', email: 'ada@example.org', message: 'The meter froze.' } },
    ]);
    await onlyDialogs(page, []);
    const times = await page.evaluate(() => window.__feedbackTimes);
    // 1.5 s, then the drawer slides out.
    const open = times.closed - times.success;
    assert.ok(open >= 1450 && open < 4000, `open for ${open} ms after the success`);

    await fromMenu(page, 'Feedback');
    await form.waitFor();
    assert.equal(await form.getByRole('combobox').inputValue(), 'bug');
    assert.equal(await form.getByPlaceholder('Your name').inputValue(), ' Ada ');
    assert.equal(await form.getByPlaceholder('name@example.com').inputValue(), 'ada@example.org');
    assert.equal(await form.getByPlaceholder('Please describe the issue or suggestion…').inputValue(), '');
    assert.equal(await form.locator('.status').count(), 0);
  });

  it('sends one mail per click of a filled form: none while one is under way, none after the success', async () => {
    const { page, form, send } = await openFeedback({ answers: { send_feedback: { delayMs: 400, value: null } } });
    await form.getByPlaceholder('Please describe the issue or suggestion…').fill('One mail, please.');
    // Three clicks in one go, before the page has drawn the button disabled.
    await send.evaluate((button) => {
      button.click();
      button.click();
      button.click();
    });
    await form.locator('.status.success').waitFor();
    assert.equal((await argsOf(page, 'send_feedback')).length, 1);
    // Between the success and the drawer closing the message is still there; Send is not.
    assert.equal(await send.isEnabled(), false);
    await send.evaluate((button) => {
      button.disabled = false; // as if the page had not drawn the state yet
      button.click();
      button.click();
    });
    await onlyDialogs(page, []);
    assert.equal((await argsOf(page, 'send_feedback')).length, 1);
    // The next message is sent again.
    await fromMenu(page, 'Feedback');
    await form.waitFor();
    await form.getByPlaceholder('Please describe the issue or suggestion…').fill('A second one.');
    await send.click();
    await waitFor(async () => (await argsOf(page, 'send_feedback')).length === 2);
  });

  for (const [error, shown] of [
    ['Invalid email address', 'Error sending feedback: Invalid email address'],
    [{ message: 'feedback could not be sent: 535 login refused' }, 'Error sending feedback: feedback could not be sent: 535 login refused'],
  ]) {
    it(`shows a failure in the red box and keeps the form: ${shown}`, async () => {
      const { page, form, send } = await openFeedback({ answers: { send_feedback: { error } } });
      await form.getByPlaceholder('name@example.com').fill('not an address');
      await form.getByPlaceholder('Please describe the issue or suggestion…').fill('Hello');
      await send.click();
      const status = form.locator('.status');
      await status.waitFor();
      assert.equal(await status.textContent(), shown);
      assert.equal(await status.evaluate((s) => getComputedStyle(s).color), 'rgb(220, 38, 38)');
      await page.waitForTimeout(1700);
      assert.equal(await form.count(), 1, 'a failure does not close the drawer');
      assert.equal(await form.getByPlaceholder('name@example.com').inputValue(), 'not an address');
      assert.equal(await form.getByPlaceholder('Please describe the issue or suggestion…').inputValue(), 'Hello');
      assert.equal(await send.isEnabled(), true);
    });
  }
});
