// The page's live view in headless Chromium. Most tests replace the page's
// WebSocket with a scripted one and pause the page's clock, so that every
// message, close and delay is set by the test; the last ones use the real
// server's socket.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// Runs in the page before its script: a WebSocket that connects nowhere and
// that the test drives through window.sockets.
function scriptedSockets() {
  window.sockets = [];
  class ScriptedSocket extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 0;
      this.createdAt = performance.now();
      this.onopen = this.onmessage = this.onerror = this.onclose = null;
      window.sockets.push(this);
    }
    fire(type, event) {
      this.dispatchEvent(event);
      const handler = this['on' + type];
      if (handler) handler.call(this, event);
    }
    open() {
      this.readyState = 1;
      this.fire('open', new Event('open'));
    }
    deliver(message) {
      const data = typeof message === 'string' ? message : JSON.stringify(message);
      this.fire('message', new MessageEvent('message', { data }));
    }
    // The page closes it: the close event follows, as in a browser, after
    // the current task.
    close() {
      if (this.readyState >= 2) return;
      this.readyState = 2;
      this.closedByPage = true;
      queueMicrotask(() => this.serverClose());
    }
    // The connection ends from the far side.
    serverClose() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.fire('close', new CloseEvent('close', { code: 1006 }));
    }
  }
  window.WebSocket = ScriptedSocket;
}

const NOW = 1767225600000; // the server time of the scripted messages

function report(id, fields = {}) {
  return {
    phase: 'idle', uploadQueued: 0, downloadQueued: 0, deleteQueued: 0, completed: 0, failed: 0, active: '',
    bytes: 0, size: -1, uploadRate: 0, downloadRate: 0, id, ageMillis: 150, ...fields,
  };
}

function snapshot(fields = {}) {
  return { type: 'snapshot', now: NOW, targets: [], history: [], files: { path: '', parentURL: '', entries: [] }, ...fields };
}

describe('live view', () => {
  let server;
  let plainServer;
  let browser;

  before(async () => {
    server = await h.startServer({ syncKey: 'live-test-key' });
    plainServer = await h.startServer();
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (plainServer) await plainServer.stop();
  });

  // A page with scripted sockets and a paused clock.
  async function scriptedPage(url = server.url + '/') {
    const { context, page } = await h.openPage(browser);
    await page.addInitScript(scriptedSockets);
    // Paused before the page loads: no timer of the live view runs unless
    // the test advances the clock.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    await page.goto(url);
    return { context, page };
  }

  const sockets = (page) => page.evaluate(() => window.sockets.length);
  const socketState = (page, i) => page.evaluate((i) => window.sockets.at(i).readyState, i);
  const deliver = (page, message, i = -1) =>
    page.evaluate(([m, i]) => window.sockets.at(i).deliver(m), [message, i]);
  const serverClose = (page, i = -1) => page.evaluate((i) => window.sockets.at(i).serverClose(), i);
  const text = (page, selector) => page.locator(selector).first().textContent();
  const indicator = (page) =>
    page.evaluate(() => {
      const e = document.getElementById('sync-connection');
      return [e.dataset.state, e.textContent];
    });

  test('connects to /live for the folder shown, over ws:', async () => {
    fs.mkdirSync(server.file('a b'), { recursive: true });
    const { context, page } = await scriptedPage(server.url + '/?path=a+b');
    const url = new URL(await page.evaluate(() => window.sockets[0].url));
    assert.equal(url.protocol, 'ws:');
    assert.equal(url.host, new URL(server.url).host);
    assert.equal(url.pathname, '/live');
    assert.equal(url.searchParams.get('path'), 'a b');
    assert.equal(await sockets(page), 1);
    await context.close();

    const top = await scriptedPage(server.url + '/');
    assert.equal(await top.page.evaluate(() => window.sockets[0].url), server.url.replace('http:', 'ws:') + '/live?path=');
    await top.context.close();
  });

  test('reconnects after 500, 1000, 2000, 4000, 8000 and then 10,000 ms, and starts over after a rendered message', async () => {
    const { context, page } = await scriptedPage();
    // Before the next attempt is due nothing is opened; at its time it is.
    async function nextAttemptAfter(ms) {
      const count = await sockets(page);
      await serverClose(page);
      await page.clock.runFor(ms - 1);
      assert.equal(await sockets(page), count, `an attempt before ${ms} ms`);
      await page.clock.runFor(1);
      assert.equal(await sockets(page), count + 1, `no attempt after ${ms} ms`);
    }
    for (const ms of [500, 1000, 2000, 4000, 8000, 10000, 10000, 10000]) await nextAttemptAfter(ms);
    assert.deepEqual(await indicator(page), ['error', 'Connection interrupted']);
    assert.equal(await text(page, '#file-message'), 'Live updates paused. Reconnecting…');

    await page.evaluate(() => window.sockets.at(-1).open());
    await deliver(page, snapshot());
    assert.deepEqual(await indicator(page), ['waiting', 'No targets connected']);
    assert.equal(await text(page, '#file-message'), '');
    await nextAttemptAfter(500);
    await nextAttemptAfter(1000);

    // A message that is no JSON closes the socket and counts as a failure:
    // the delay keeps growing.
    await deliver(page, 'not json');
    await page.clock.runFor(0);
    assert.equal(await socketState(page, -1), 3);
    const count = await sockets(page);
    await page.clock.runFor(1999);
    assert.equal(await sockets(page), count);
    await page.clock.runFor(1);
    assert.equal(await sockets(page), count + 1);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('the watchdog closes a socket silent for more than 5 seconds, also one that never delivers', async () => {
    const { context, page } = await scriptedPage();
    await page.evaluate(() => window.sockets[0].open());
    await deliver(page, snapshot());
    await page.clock.runFor(5000);
    assert.equal(await socketState(page, 0), 1, 'closed after 5 seconds of silence');
    await page.clock.runFor(1000);
    assert.equal(await socketState(page, 0), 3, 'open after 6 seconds of silence');
    assert.equal(await page.evaluate(() => window.sockets[0].closedByPage), true);
    assert.deepEqual(await indicator(page), ['error', 'Connection interrupted']);

    // The next attempt never delivers anything: it is abandoned the same way.
    await page.clock.runFor(500);
    assert.equal(await sockets(page), 2);
    await page.clock.runFor(6000);
    assert.equal(await socketState(page, 1), 3);
    // Messages keep a socket alive.
    await page.clock.runFor(1000);
    assert.equal(await sockets(page), 3);
    for (let i = 0; i < 20; i++) {
      await deliver(page, { type: 'update', now: NOW + i * 1000, targets: [] });
      await page.clock.runFor(1000);
    }
    assert.equal(await socketState(page, 2), 0);
    await context.close();
  });

  test('leaving the page stops reconnecting; coming back from the back-forward cache connects again', async () => {
    const { context, page } = await scriptedPage();
    await page.evaluate(() => window.sockets[0].open());
    await deliver(page, snapshot());
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
    await page.clock.runFor(0);
    assert.equal(await socketState(page, 0), 3);
    await page.clock.runFor(60000);
    assert.equal(await sockets(page), 1, 'reconnected while hidden');

    // A pending reconnect is cancelled too.
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    assert.equal(await sockets(page), 2);
    await serverClose(page);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
    await page.clock.runFor(60000);
    assert.equal(await sockets(page), 2);
    // A show that is not from the cache is a normal load: nothing to do.
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: false })));
    assert.equal(await sockets(page), 2);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    assert.equal(await sockets(page), 3);
    await context.close();
  });

  test('target rows: progress, indeterminate bar, empty file, stale targets, rows moved and renumbered', async () => {
    const { context, page } = await scriptedPage();
    const KiB = 1024;
    const MiB = 1024 * KiB;
    const targets = [
      report('a1', { phase: 'syncing', active: 'download', bytes: MiB, size: 4 * MiB, downloadRate: MiB, downloadQueued: 3, uploadQueued: 1, completed: 2 }),
      report('b2', { phase: 'syncing', active: 'download', bytes: 2 * KiB, size: -1 }),
      report('c3', { phase: 'syncing', active: 'upload', bytes: 0, size: 0, failed: 1 }),
      report('d4', { phase: 'syncing', active: 'upload', bytes: 10, size: 100, ageMillis: 3001 }),
      report('e5', { phase: 'mystery' }),
    ];
    await deliver(page, snapshot({ targets }));
    const rows = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#sync-status .sync-target')].map((row) => {
          const bar = row.querySelector('progress');
          return {
            title: row.querySelector('.target-heading strong').textContent,
            phase: row.querySelector('.target-phase').textContent,
            action: row.querySelector('.target-progress > :first-child').textContent,
            amount: row.querySelector('.target-progress > :last-child').textContent,
            bar: bar.hidden ? 'hidden' : bar.hasAttribute('value') ? bar.value : 'indeterminate',
            label: bar.getAttribute('aria-label'),
            detail: row.querySelector('.target-detail').textContent,
            failed: row.querySelector('.target-detail').classList.contains('failed'),
          };
        }),
      );
    const shown = await rows();
    assert.deepEqual(shown.map((r) => [r.title, r.phase, r.action, r.amount, r.bar]), [
      ['Target 1', 'Syncing', 'Sending to target', '1.0 MiB / 4.0 MiB · 25% · 3s remaining', 25],
      ['Target 2', 'Syncing', 'Sending to target', '2.0 KiB', 'indeterminate'],
      ['Target 3', 'Syncing', 'Receiving from target', '0 B / 0 B · 100%', 100],
      ['Target 4', 'Waiting for updates', 'Connection interrupted', '', 'hidden'],
      ['Target 5', 'Connecting', 'No active transfer', '', 'hidden'],
    ]);
    assert.equal(shown[0].label, 'Target 1 file progress');
    assert.equal(shown[0].detail, '3 to send · 1 to receive · 0 to delete · 2 completed · 0 failed');
    assert.deepEqual(shown.map((r) => r.failed), [false, false, true, false, false]);
    assert.deepEqual(await indicator(page), ['error', 'Reconnecting to target']);
    assert.equal(await text(page, '#sync-message'), '');

    // Mark the row elements: moved rows must be the same elements.
    await page.evaluate(() => document.querySelectorAll('.sync-target').forEach((row, i) => (row.dataset.mark = i)));
    const fresh = [targets[4], targets[2], { ...targets[3], ageMillis: 200, active: '' }];
    await deliver(page, { type: 'update', now: NOW + 200, targets: fresh });
    const after = await rows();
    assert.deepEqual(after.map((r) => [r.title, r.phase]), [
      ['Target 1', 'Connecting'],
      ['Target 2', 'Syncing'],
      ['Target 3', 'Syncing'],
    ]);
    assert.equal(after[1].label, 'Target 2 file progress');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.sync-target')].map((row) => row.dataset.mark)), ['4', '2', '3']);
    assert.deepEqual(await indicator(page), ['live', 'Live · 200ms updates']);

    // All gone.
    await deliver(page, { type: 'update', now: NOW + 400, targets: [] });
    assert.equal(await page.locator('.sync-target').count(), 0);
    assert.deepEqual(await indicator(page), ['waiting', 'No targets connected']);
    assert.equal(await text(page, '#sync-message'), 'Connect another computer to start syncing. Transfer speeds will appear here.');

    // Interrupted: rows wait, figures show a dash, the lines stay.
    await deliver(page, { type: 'update', now: NOW + 600, targets: [targets[0]], sample: { time: NOW + 600, upload: 2048, download: 0 } });
    const line = await page.locator('#sync-upload-line').getAttribute('d');
    await serverClose(page);
    const interrupted = await rows();
    assert.deepEqual(interrupted.map((r) => [r.phase, r.action, r.amount, r.bar]), [['Waiting for updates', 'Connection interrupted', '', 'hidden']]);
    assert.equal(await text(page, '#sync-upload-rate'), '—/s');
    assert.equal(await text(page, '#sync-message'), 'Cannot reach the server. Reconnecting automatically…');
    assert.equal(await page.locator('#sync-upload-line').getAttribute('d'), line);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('chart: path data, the scale and the rate figures', async () => {
    const { context, page } = await scriptedPage();
    const chart = () =>
      page.evaluate(() => ({
        scale: document.getElementById('sync-chart-scale').textContent,
        up: document.getElementById('sync-upload-line').getAttribute('d'),
        down: document.getElementById('sync-download-line').getAttribute('d'),
        upRate: document.getElementById('sync-upload-rate').textContent,
        downRate: document.getElementById('sync-download-rate').textContent,
      }));
    const history = [
      { time: NOW - 70000, upload: 999999, download: 0 }, // older than the window: dropped
      { time: NOW - 60000, upload: 0, download: 1024 },
      { time: NOW - 30000, upload: 512, download: 0 },
    ];
    await deliver(page, snapshot({ history }));
    assert.deepEqual(await chart(), {
      scale: '1.0 KiB/s',
      up: ' M0.0 139.0 L500.0 70.5',
      down: ' M0.0 2.0 L500.0 139.0',
      upRate: '512 B/s',
      downRate: '0 B/s',
    });

    // A peak of 1500 lifts the ceiling to 2048; a sample older than the
    // last one is not added, and samples leave the window as time goes on.
    await deliver(page, { type: 'update', now: NOW + 1000, targets: [], sample: { time: NOW - 40000, upload: 1, download: 1 } });
    await deliver(page, { type: 'update', now: NOW + 1000, targets: [], sample: { time: NOW + 1000, upload: 1500, download: 0 } });
    const c = await chart();
    assert.equal(c.scale, '2.0 KiB/s');
    assert.equal(c.up, ' M483.3 104.8 L1000.0 38.7');
    assert.equal(c.upRate, '1.5 KiB/s');
    // The snapshot after a reconnect replaces the history.
    await deliver(page, snapshot({ now: NOW + 2000, history: [{ time: NOW + 2000, upload: 0, download: 0 }] }));
    assert.equal((await chart()).up, ' M1000.0 139.0');
    assert.equal((await chart()).scale, '1.0 KiB/s');
    await context.close();
  });

  test('files: names with markup are text, folders first, the parent row, empty and unavailable folders', async () => {
    const { context, page } = await scriptedPage(server.url + '/');
    const hostile = '<img src=x onerror="window.injected=1">.txt';
    const files = {
      path: 'a/b',
      parentURL: '/?path=a',
      entries: [
        { name: '<b>folder</b>', url: '/?path=a%2Fb%2F%3Cb%3Efolder%3C%2Fb%3E', size: '—', modified: '2026-01-01 10:00', isDir: true, modTime: 0, bytes: 4096 },
        { name: hostile, url: '/download?path=x', size: '1.0 KiB', modified: '2026-01-01 10:01', isDir: false, modTime: 0, bytes: 1024 },
      ],
    };
    await deliver(page, snapshot({ files }));
    const table = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#file-list tr')].map((tr) => {
          const a = tr.querySelector('a');
          return [...tr.cells].map((td) => td.textContent).concat(
            a ? [a.getAttribute('href'), a.className, a.hasAttribute('download')] : [tr.cells[0].colSpan]);
        }),
      );
    assert.deepEqual(await table(), [
      ['../', '—', '—', '/?path=a', 'folder', false],
      ['<b>folder</b>/', '—', '2026-01-01 10:00', '/?path=a%2Fb%2F%3Cb%3Efolder%3C%2Fb%3E', 'folder', false],
      [hostile, '1.0 KiB', '2026-01-01 10:01', '/download?path=x', '', true],
    ]);
    assert.equal(await page.locator('#file-list img, #file-list b').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await text(page, '#file-count'), '2 items');
    assert.equal(await page.locator('#file-list tr:nth-child(3) td:nth-child(3)').getAttribute('class'), 'col-modified');

    // An unavailable folder keeps the rows and says why.
    const unavailable = 'This folder is unavailable. It may have been moved or deleted.';
    await deliver(page, { type: 'update', now: NOW, targets: [], files: { path: 'a/b', parentURL: '/?path=a', entries: [], error: unavailable } });
    assert.equal(await text(page, '#file-message'), unavailable);
    assert.equal((await table()).length, 3);
    // Then empty.
    await deliver(page, { type: 'update', now: NOW, targets: [], files: { path: '', parentURL: '', entries: [] } });
    assert.deepEqual(await table(), [['This folder is empty.', 3]]);
    assert.equal(await text(page, '#file-count'), '0 items');
    assert.equal(await text(page, '#file-message'), '');
    await context.close();
  });

  test('without sync only the files and the indicator change', async () => {
    const { context, page } = await scriptedPage(plainServer.url + '/');
    await deliver(page, snapshot({ targets: [report('a1', { ageMillis: 5000 })] }));
    assert.deepEqual(await indicator(page), ['live', 'Live file updates']);
    assert.equal(await page.locator('.sync-target').count(), 0);
    await serverClose(page);
    assert.deepEqual(await indicator(page), ['error', 'Connection interrupted']);
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('a file uploaded and a folder made in another tab appear through the real socket', async () => {
    fs.mkdirSync(server.file('team'), { recursive: true });
    const files = h.tempDir('mossdrop-live-');
    try {
      const upload = path.join(files.dir, 'notes <1>.txt');
      fs.writeFileSync(upload, 'hello');
      const { context, page: watching } = await h.openPage(browser, server.url + '/?path=team');
      await h.waitFor(async () => (await indicator(watching))[1] === 'No targets connected', 'the live view');
      const other = await context.newPage();
      await other.goto(server.url + '/?path=team');
      await other.setInputFiles('#upload-form input[type="file"]', upload);
      await other.click('#upload-form button');
      await other.fill('#mkdir-form input[name="name"]', 'new folder');
      await other.click('#mkdir-form button');
      const names = (page) => page.evaluate(() => [...document.querySelectorAll('#file-list a')].map((a) => a.textContent));
      for (const page of [watching, other]) {
        await h.waitFor(async () => (await names(page)).length === 3, 'the new rows', 10000);
        assert.deepEqual(await names(page), ['../', 'new folder/', 'notes <1>.txt']);
        assert.equal(await text(page, '#file-count'), '2 items');
      }
      assert.deepEqual(watching.errors, []);
      await context.close();
    } finally {
      files.cleanup();
    }
  });

  test('the back-forward cache: the page is kept when left and connects again when restored', async () => {
    // Playwright turns the cache off by default.
    const cachingBrowser = await h.launchBrowser({ ignoreDefaultArgs: ['--disable-back-forward-cache'] });
    try {
      const { context, page } = await h.openPage(cachingBrowser);
      await page.addInitScript(() => {
        window.shows = [];
        window.addEventListener('pageshow', (event) => window.shows.push(event.persisted));
        const Native = window.WebSocket;
        window.opened = 0;
        window.WebSocket = class extends Native {
          constructor(...args) {
            super(...args);
            window.opened += 1;
          }
        };
      });
      await page.goto(server.url + '/');
      await h.waitFor(async () => (await indicator(page))[0] === 'waiting', 'the live view');
      await page.goto(server.url + '/?path=team');
      // A page restored from the cache fires no load event.
      await page.goBack({ waitUntil: 'commit' });
      await h.waitFor(async () => (await page.evaluate(() => window.shows.length)) === 2, 'the page to be shown again');
      assert.deepEqual(await page.evaluate(() => window.shows), [false, true], 'not restored from the cache');
      await h.waitFor(async () => (await page.evaluate(() => window.opened)) === 2, 'a new socket');
      await h.waitFor(async () => (await indicator(page))[0] === 'waiting', 'the live view after coming back');
      assert.deepEqual(page.errors, []);
      await context.close();
    } finally {
      await cachingBrowser.close();
    }
  });
});
