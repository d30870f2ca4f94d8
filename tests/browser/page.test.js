// Folder creation, the set-up commands and the copy buttons of the page, in
// headless Chromium against the real server.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

describe('page with sync enabled', () => {
  let server;
  let browser;

  before(async () => {
    server = await h.startServer({ syncKey: 'browser-test-key' });
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });

  const value = (page, id) => page.locator('#' + id).inputValue();
  const text = (page, id) => page.locator('#' + id).textContent();

  // Counts navigations of the page's main frame after the first load.
  function countNavigations(page) {
    const counter = { count: 0 };
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) counter.count += 1;
    });
    return counter;
  }

  test('creating a folder stays on the page and resets the form', async () => {
    fs.mkdirSync(server.file('docs'));
    const { context, page } = await h.openPage(browser, server.url + '/?path=docs');
    const navigations = countNavigations(page);
    await page.fill('#mkdir-form input[name="name"]', 'new reports');
    await page.click('#mkdir-form button');
    await h.waitFor(() => fs.existsSync(server.file('docs', 'new reports')), 'the folder to be created');
    await h.waitFor(async () => (await page.inputValue('#mkdir-form input[name="name"]')) === '', 'the form reset');
    assert.equal(fs.statSync(server.file('docs', 'new reports')).isDirectory(), true);
    assert.equal(await page.locator('#mkdir-form button').isEnabled(), true);
    assert.equal(await text(page, 'file-message'), '');
    assert.equal(navigations.count, 0);
    assert.equal(page.url(), server.url + '/?path=docs');
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('a refused folder shows why, keeps the name and enables the button again', async () => {
    fs.mkdirSync(server.file('taken'));
    const cases = [
      { name: 'taken', message: 'Could not create folder.' },
      { name: 'a/b', message: 'Could not create folder.' },
      { name: 'unreachable', message: 'Failed to fetch', abort: true },
    ];
    for (const c of cases) {
      const { context, page } = await h.openPage(browser, server.url + '/');
      const navigations = countNavigations(page);
      let disabledWhileSent = null;
      if (c.abort) {
        await page.route('**/mkdir', async (route) => {
          disabledWhileSent = await page.locator('#mkdir-form button').isDisabled();
          await route.abort('connectionrefused');
        });
      }
      await page.fill('#mkdir-form input[name="name"]', c.name);
      await page.click('#mkdir-form button');
      await h.waitFor(async () => (await text(page, 'file-message')) === c.message, `"${c.message}" for ${c.name}`);
      assert.equal(await page.inputValue('#mkdir-form input[name="name"]'), c.name);
      assert.equal(await page.locator('#mkdir-form button').isEnabled(), true, c.name);
      assert.equal(navigations.count, 0, c.name);
      if (c.abort) assert.equal(disabledWhileSent, true, 'the button is disabled while the request runs');
      await context.close();
    }
    assert.equal(fs.existsSync(server.file('unreachable')), false);
  });

  test('the set-up commands follow the target folder', async () => {
    const { context, page } = await h.openPage(browser, server.url + '/');
    await page.click('summary');
    assert.equal(
      await value(page, 'curl-command'),
      `curl.exe --fail --location --output "mossdrop.exe" "${server.url}/client.exe"`,
    );
    const sync = (folder) => `.\\mossdrop.exe -sync "${server.url}" -dir ${folder}`;
    const placeholder = sync('"C:\\work\\project copy"');
    assert.equal(await value(page, 'sync-command'), placeholder);
    assert.equal(await page.locator('#copy-sync').isDisabled(), true);

    const cases = [
      ['C:\\work\\project copy', sync('"C:\\work\\project copy"'), true],
      ['C:\\', sync('"C:\\\\"'), true],
      ['\\', sync('"\\\\"'), true],
      ['\u201CD:\\Backup\\\u201D', sync('"D:\\Backup"'), true],
      ['  ', placeholder, false],
      ['', placeholder, false],
    ];
    for (const [folder, command, enabled] of cases) {
      await page.fill('#sync-folder', folder);
      assert.equal(await value(page, 'sync-command'), command, `command for ${folder}`);
      assert.equal(await page.locator('#copy-sync').isEnabled(), enabled, `button for ${folder}`);
    }
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('copy buttons put the command on the clipboard', async () => {
    const { context, page } = await h.openPage(browser, server.url + '/', {
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    await page.click('summary');
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

    await page.click('button[data-copy="curl-command"]');
    await h.waitFor(async () => (await text(page, 'curl-command-status')) === 'Copied to clipboard.', 'the curl status');
    assert.equal(await clipboard(), await value(page, 'curl-command'));

    await page.fill('#sync-folder', 'D:\\Backup');
    await page.click('#copy-sync');
    await h.waitFor(async () => (await text(page, 'sync-command-status')) === 'Copied to clipboard.', 'the sync status');
    assert.equal(await clipboard(), `.\\mossdrop.exe -sync "${server.url}" -dir "D:\\Backup"`);

    // A changed folder makes the copied command stale: its status goes, the
    // curl status stays.
    await page.fill('#sync-folder', 'D:\\Backup2');
    assert.equal(await text(page, 'sync-command-status'), '');
    assert.equal(await text(page, 'curl-command-status'), 'Copied to clipboard.');
    await context.close();
  });

  test('without a clipboard interface the command is selected and copied, or left selected', async () => {
    const cases = [
      { copies: true, status: 'Copied to clipboard.', focused: 'BUTTON' },
      { copies: false, status: 'Press Ctrl+C to copy the selected command.', focused: 'TEXTAREA' },
    ];
    for (const c of cases) {
      const { context, page } = await h.openPage(browser, null);
      await page.addInitScript((copies) => {
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
        document.execCommand = (command) => command === 'copy' && copies;
      }, c.copies);
      await page.goto(server.url + '/');
      await page.click('summary');
      await page.click('button[data-copy="curl-command"]');
      await h.waitFor(async () => (await text(page, 'curl-command-status')) === c.status, `"${c.status}"`);
      const state = await page.evaluate(() => {
        const box = document.getElementById('curl-command');
        return {
          focused: document.activeElement.tagName,
          selected: box.value.slice(box.selectionStart, box.selectionEnd) === box.value,
        };
      });
      assert.deepEqual(state, { focused: c.focused, selected: true });
      await context.close();
    }
  });
});

describe('page with sync disabled', () => {
  test('the script runs without the sync elements', async () => {
    const server = await h.startServer();
    const browser = await h.launchBrowser();
    try {
      const { page } = await h.openPage(browser, server.url + '/');
      assert.equal(await page.locator('#sync-folder').count(), 0);
      assert.match(await page.locator('#curl-command').inputValue(), /^curl\.exe .*\/client\.exe"$/);
      assert.deepEqual(page.errors, []);
    } finally {
      await browser.close();
      await server.stop();
    }
  });
});
