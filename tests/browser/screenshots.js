// Takes the page's screenshots for the documentation: docs/page-desktop.png
// (1280 pixels wide) and docs/page-narrow.png (400 pixels wide), with sync
// enabled, a few files listed, the set-up box open and one finished upload.
// Run by hand after changing the page: node tests/browser/screenshots.js
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const docs = path.join(__dirname, '..', '..', 'docs');

async function main() {
  const server = await h.startServer({ syncKey: 'screenshot-key' });
  const browser = await h.launchBrowser();
  const files = h.tempDir('mossdrop-shot-');
  try {
    fs.mkdirSync(server.file('Projects'));
    fs.mkdirSync(server.file('Photos 2024'));
    fs.writeFileSync(server.file('notes.txt'), 'Meeting notes\n');
    fs.writeFileSync(server.file('budget & plan.xlsx'), Buffer.alloc(48 * 1024));
    fs.writeFileSync(server.file('presentation-final-version-with-a-long-name.pdf'), Buffer.alloc(3 * 1024 * 1024 + 5000));
    const upload = path.join(files.dir, 'report.pdf');
    fs.writeFileSync(upload, Buffer.alloc(1536 * 1024));
    fs.mkdirSync(docs, { recursive: true });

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
      await page.screenshot({ path: path.join(docs, name), fullPage: true });
      await context.close();
      fs.rmSync(server.file('report.pdf'), { force: true });
    }
  } finally {
    await browser.close();
    await server.stop();
    files.cleanup();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
