// Takes the page's screenshots for the documentation: docs/page-desktop.png
// (1280 pixels wide) and docs/page-narrow.png (400 pixels wide), with sync
// enabled, a few files listed, the set-up box open, one finished upload and
// the live view showing two targets (one transferring, one that stopped
// reporting) and half a minute of traffic in the chart. The targets are
// played by posting reports to the status route.
// Run by hand after changing the page: node tests/browser/screenshots.js
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const docs = path.join(__dirname, '..', '..', 'docs');
const KEY = 'screenshot-key';
const MiB = h.MiB;

// Posts a report for the target every 200 ms until stop() is called.
function reporter(server, id, reportAt) {
  let running = true;
  const started = Date.now();
  const done = (async () => {
    while (running) {
      const report = reportAt((Date.now() - started) / 1000);
      await fetch(server.url + '/sync/v1/status', {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + KEY, 'Content-Type': 'application/json', 'X-Sync-Target': id },
        body: JSON.stringify(report),
      });
      await h.sleep(200);
    }
  })();
  return async () => {
    running = false;
    await done;
  };
}

async function main() {
  const server = await h.startServer({ syncKey: KEY });
  const browser = await h.launchBrowser();
  const files = h.tempDir('mossdrop-shot-');
  const stops = [];
  try {
    fs.mkdirSync(server.file('Projects'));
    fs.mkdirSync(server.file('Photos 2024'));
    fs.writeFileSync(server.file('notes.txt'), 'Meeting notes\n');
    fs.writeFileSync(server.file('budget & plan.xlsx'), Buffer.alloc(48 * 1024));
    fs.writeFileSync(server.file('presentation-final-version-with-a-long-name.pdf'), Buffer.alloc(3 * 1024 * 1024 + 5000));
    const upload = path.join(files.dir, 'report.pdf');
    fs.writeFileSync(upload, Buffer.alloc(1536 * 1024));
    fs.mkdirSync(docs, { recursive: true });

    const pages = [];
    for (const [name, width, height] of [['page-desktop.png', 1280, 900], ['page-narrow.png', 400, 900]]) {
      const { context, page } = await h.openPage(browser, server.url + '/', { viewport: { width, height } });
      await page.click('summary');
      await page.fill('#sync-folder', 'D:\\Backup');
      await page.setInputFiles('#upload-form input[type="file"]', upload);
      await page.click('#upload-form button');
      await h.waitFor(
        async () => (await page.locator('#upload-amount').textContent()) === 'Upload complete',
        'the upload to finish',
      );
      pages.push({ name, context, page });
      if (pages.length === 1) fs.rmSync(server.file('report.pdf'), { force: true });
    }

    // Target 1 receives a 48 MiB file at a rate that swings between about
    // 2 and 6 MiB/s; target 2 sends for a while and then falls silent.
    const size = 48 * MiB;
    stops.push(reporter(server, 'a'.repeat(64), (t) => {
      const rate = Math.round((4 + 2 * Math.sin(t / 3)) * MiB);
      return {
        phase: 'syncing', uploadQueued: 1, downloadQueued: 3, deleteQueued: 0, completed: 12, failed: 0,
        active: 'download', bytes: Math.min(size - 1, Math.round(t * 4 * MiB) % size), size,
        uploadRate: Math.round(40 * 1024 * (1 + Math.cos(t))), downloadRate: rate,
      };
    }));
    const silent = reporter(server, 'b'.repeat(64), (t) => ({
      phase: 'syncing', uploadQueued: 2, downloadQueued: 0, deleteQueued: 0, completed: 4, failed: 1,
      active: 'upload', bytes: Math.round(t * MiB), size: 64 * MiB, uploadRate: Math.round((1.5 + Math.sin(t)) * MiB),
      downloadRate: 0,
    }));
    await h.sleep(25000);
    await silent();
    // Stale after 3 seconds without a report, gone after 10.
    await h.sleep(4500);
    for (const { name, page } of pages) {
      await page.screenshot({ path: path.join(docs, name), fullPage: true });
    }
    for (const { context } of pages) await context.close();
  } finally {
    for (const stop of stops) await stop();
    await browser.close();
    await server.stop();
    files.cleanup();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
