// Shared set-up of the browser tests: the built page served by a small static server, Debian's
// Chromium driven headless through playwright-core, and the mock bridge injected into the page.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installMockBridge } from '../support/mock-bridge.js';

export const uiRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
// The browser tests build their own copy, so the build that the program embeds is left alone.
const dist = process.env.UI_DIST ?? join(uiRoot, '.e2e-dist');

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

/**
 * Serves ui/dist like the program does (unknown paths answer the page document); `extra` maps
 * further paths to [content type, body] for fixture pages.
 */
export async function startServer(extra = {}) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (extra[path]) {
      const [type, body] = extra[path];
      res.writeHead(200, { 'content-type': type });
      res.end(body);
      return;
    }
    const file = normalize(join(dist, path));
    let body;
    let type = TYPES[extname(file)] ?? 'application/octet-stream';
    try {
      if (!file.startsWith(dist) || path.endsWith('/')) throw new Error('not a file');
      body = await readFile(file);
    } catch {
      body = await readFile(join(dist, 'index.html'));
      type = 'text/html';
    }
    res.writeHead(200, { 'content-type': type });
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

/** Headless Chromium of the system; Playwright gives every launch a fresh profile folder. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/**
 * Opens the page in a fresh context with the mock bridge. `answers` are static answers per
 * command ({value}, {error}, {delayMs}, {hang}); `storage` presets local storage; `userAgent`
 * stands in for the browser's own (the page decides a few platform choices by it).
 */
export async function openPage(
  browser,
  url,
  { answers = {}, storage = {}, viewport, deviceScaleFactor = 1, path = '/', userAgent } = {},
) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 820 }, deviceScaleFactor, userAgent });
  const page = await context.newPage();
  const warnings = [];
  page.on('console', (msg) => {
    if (msg.type() === 'warning') warnings.push(msg.text());
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.addInitScript(
    ({ source, answers, storage }) => {
      for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
      // Every value the splash's progress bar and the root's theme attribute take.
      window.__progress = [];
      window.__themes = [];
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.attributeName === 'aria-valuenow') window.__progress.push(Number(r.target.getAttribute('aria-valuenow')));
          if (r.attributeName === 'data-theme' && r.target === document.documentElement) {
            window.__themes.push(document.documentElement.getAttribute('data-theme'));
          }
        }
        for (const r of records) {
          for (const n of r.addedNodes) {
            const bar = n.querySelector?.('[role=progressbar]');
            if (bar) window.__progress.push(Number(bar.getAttribute('aria-valuenow')));
          }
        }
      }).observe(document, { attributes: true, subtree: true, childList: true });
      // eslint-disable-next-line no-new-func
      new Function('win', 'config', `return (${source})(win, config);`)(window, { answers });
    },
    { source: installMockBridge.toString(), answers, storage },
  );
  await page.goto(url + path);
  return { page, context, warnings, errors };
}

/**
 * One server and one browser for the whole test file: started before its first test, closed
 * after its last. `env.server` and `env.browser` are there from the first test on, and
 * `env.open(options)` opens the page in a fresh context as openPage does. `paths` (fixture
 * paths, or an async function answering them) goes to startServer; `ready(env)` runs once
 * both are up, in the same hook (the file's top-level hooks do not wait for each other).
 */
export function sharedBrowser({ paths = {}, ready } = {}) {
  const env = {
    server: null,
    browser: null,
    open: (options) => openPage(env.browser, env.server.url, options),
  };
  before(async () => {
    env.server = await startServer(typeof paths === 'function' ? await paths() : paths);
    env.browser = await launchBrowser();
    await ready?.(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export const calls = (page) => page.evaluate(() => window.__mock.calls);
export const commandNames = async (page) => (await calls(page)).map((c) => c.cmd);
export const argsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);

/** Waits until the splash has gone (it fades out over 120 ms). */
export function splashGone(page) {
  return page.waitForSelector('.splash', { state: 'detached', timeout: 5000 });
}

export async function waitFor(predicate, { timeout = 3000, interval = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, interval));
  }
}
