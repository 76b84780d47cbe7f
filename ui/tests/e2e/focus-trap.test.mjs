import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { build } from 'esbuild';
import { sharedBrowser, uiRoot } from './harness.mjs';

// The smallest page that shows the trap: three dialogs and the module itself, bundled here.
let page;
const env = sharedBrowser({
  paths: async () => {
    const bundle = await build({
      entryPoints: [join(uiRoot, 'src/lib/focusTrap.ts')],
      bundle: true,
      format: 'esm',
      write: false,
    });
    return {
      '/focus.html': ['text/html', await readFile(join(uiRoot, 'tests/e2e/fixtures/focus.html'))],
      '/focus-trap.js': ['text/javascript', bundle.outputFiles[0].text],
    };
  },
  ready: async ({ browser }) => {
    page = await (await browser.newContext()).newPage();
  },
});

const focused = () => page.evaluate(() => document.activeElement?.id ?? null);

async function fresh() {
  await page.goto(`${env.server.url}/focus.html`);
  await page.waitForFunction(() => window.ready === true);
  await page.focus('#opener');
}

describe('focus trap', () => {
  it('focuses the first focusable element, wraps Tab at both ends and skips hidden, inert and disabled ones', async () => {
    await fresh();
    await page.evaluate(() => window.openDialog('about'));
    assert.equal(await focused(), 'about-first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'about-last');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'about-first');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'about-link');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'about-last');
  });

  it('sends focus that lands outside back in, and returns it to the opener when destroyed', async () => {
    await fresh();
    await page.evaluate(() => window.openDialog('about'));
    await page.evaluate(() => document.getElementById('elsewhere').focus());
    assert.equal(await focused(), 'about-first');
    await page.evaluate(() => window.closeDialog('about'));
    assert.equal(await focused(), 'opener');
  });

  it('keeps focus on a dialog without focusable elements', async () => {
    await fresh();
    await page.evaluate(() => window.openDialog('credits'));
    assert.equal(await focused(), 'credits');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'credits');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'credits');
  });

  it('prefers the autofocus mark', async () => {
    await fresh();
    await page.evaluate(() => window.openDialog('history'));
    assert.equal(await focused(), 'history-close');
  });

  it('hands the return target on between dialogs, back to where the user was before the first', async () => {
    await fresh();
    // About opens Credits (which closes About); closing Credits opens About again.
    await page.evaluate(() => window.openDialog('about'));
    await page.evaluate(() => {
      window.openDialog('history');
      window.closeDialog('about');
    });
    assert.equal(await focused(), 'history-close');
    await page.evaluate(() => {
      window.openDialog('about');
      window.closeDialog('history');
    });
    assert.equal(await focused(), 'about-first');
    await page.evaluate(() => window.closeDialog('about'));
    assert.equal(await focused(), 'opener');
  });

  it('only the top dialog traps', async () => {
    await fresh();
    await page.evaluate(() => window.openDialog('about'));
    await page.evaluate(() => window.openDialog('history'));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.ok(['history-a', 'history-close'].includes(await focused()));
    await page.evaluate(() => window.closeDialog('history'));
    assert.equal(await focused(), 'about-first');
  });
});
