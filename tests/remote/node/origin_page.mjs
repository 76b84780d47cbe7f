// A page of another origin in the real browser: Debian's Chromium (through the ui's
// playwright-core) loads one page from http://evil.example (resolved to this computer) and
// the same page from http://127.0.0.1; each tries the Control API and prints how it went.
//   node origin_page.mjs PORT UI_DIR
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [port, uiDir] = process.argv.slice(2);
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');

const page = `<!doctype html><script>
  const ws = new WebSocket('ws://127.0.0.1:${port}/');
  ws.onopen = () => ws.send(JSON.stringify({ msgID: 1, method: 'get', path: '/general/_api_version' }));
  ws.onmessage = (e) => { document.title = 'reply ' + e.data; };
  ws.onclose = (e) => { if (!document.title.startsWith('reply')) document.title = 'closed ' + e.code; };
</script>`;
const server = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(page);
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const httpPort = server.address().port;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--host-resolver-rules=MAP evil.example 127.0.0.1',
  ],
});
try {
  for (const host of ['evil.example', '127.0.0.1']) {
    const tab = await browser.newPage();
    await tab.goto(`http://${host}:${httpPort}/`);
    await tab.waitForFunction(() => document.title !== '', null, { timeout: 10000 });
    console.log(`${host} ${await tab.title()}`);
    await tab.close();
  }
} finally {
  await browser.close();
  server.close();
}
