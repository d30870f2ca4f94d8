// Chunked uploads from the page, in headless Chromium against the real
// server. Faults are injected by intercepting the page's requests; the
// page's clock is paused so that back-off delays and chunk timings are set
// by the test, not waited out.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const { KiB, MiB } = h;
const RETRYING = 'Connection interrupted. Retrying…';

describe('page uploads', () => {
  let server;
  let browser;
  let files;

  before(async () => {
    server = await h.startServer();
    browser = await h.launchBrowser();
    files = h.tempDir('mossdrop-files-');
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (files) files.cleanup();
  });

  // A local file of the given size with a position-dependent pattern.
  function localFile(name, size) {
    const bytes = h.patternBytes(size);
    const file = path.join(files.dir, name);
    fs.writeFileSync(file, bytes);
    return { file, bytes };
  }

  // A page of the folder with a paused clock and a log of its chunk
  // requests (method, offset, id, body length).
  async function uploadPage(folder = '') {
    const { context, page } = await h.openPage(browser);
    // Request bodies are only visible to the test when requests are
    // intercepted; tests add their own faults with page routes.
    await context.route('**/upload/chunk?**', (route) => route.continue());
    await page.clock.install();
    await page.goto(server.url + '/?path=' + encodeURIComponent(folder));
    await page.clock.pauseAt(Date.now() + 60000);
    const requests = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname !== '/upload/chunk') return;
      const body = request.postDataBuffer();
      requests.push({
        method: request.method(),
        offset: url.searchParams.get('offset'),
        id: url.searchParams.get('id'),
        params: [...url.searchParams.keys()],
        length: body ? body.length : 0,
      });
    });
    return { context, page, requests };
  }

  const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);
  const uploadButton = (page) => page.locator('#upload-form button');

  async function waitForText(page, id, expected, timeoutMs = 20000) {
    let last;
    await h.waitFor(async () => (last = await text(page, id)) === expected, `#${id} to read "${expected}", last "${last}"`, timeoutMs);
  }

  async function startUpload(page, file) {
    await page.setInputFiles('#upload-form input[type="file"]', file);
    await uploadButton(page).click();
  }

  // Answers an intercepted request with a failure. The amount line is
  // cleared first, so a retry notice seen afterwards comes from this failure.
  async function fail(page, route, how) {
    await page.evaluate(() => (document.getElementById('upload-amount').textContent = ''));
    if (how === 'abort') await route.abort('connectionreset');
    else await route.fulfill({ status: how, contentType: 'text/plain', body: 'injected\n' });
  }

  // Waits until `count()` failures were answered and the page shows the
  // retry notice, which it writes just before its back-off timer starts.
  async function retrying(page, count, n) {
    await h.waitFor(() => count() >= n, `failure ${n}`);
    await waitForText(page, 'upload-amount', RETRYING);
  }

  // Advances the page's clock to just before the back-off ends and checks
  // that nothing was sent, then to its end.
  async function backOff(page, requests, ms) {
    const sent = requests.length;
    await page.clock.runFor(ms - 1);
    await h.sleep(300);
    assert.equal(requests.length, sent, `a retry was sent before ${ms} ms`);
    await page.clock.runFor(1);
  }

  async function assertCompleted(page, stored, bytes) {
    await waitForText(page, 'upload-amount', 'Upload complete');
    assert.equal(await text(page, 'upload-eta'), '100%');
    assert.equal(await text(page, 'upload-speed'), '');
    assert.equal(await page.locator('#upload-progress progress').evaluate((bar) => bar.value), 100);
    assert.equal(await page.locator('#upload-progress').isVisible(), true);
    assert.equal(await uploadButton(page).textContent(), 'Upload');
    assert.equal(await uploadButton(page).isEnabled(), true);
    // The form is reset, so a later upload of the same file gets a new id.
    assert.equal(await page.locator('#upload-form input[type="file"]').evaluate((input) => input.files.length), 0);
    assert.ok(fs.readFileSync(stored).equals(bytes), 'stored file differs from the uploaded one');
  }

  const puts = (requests) => requests.filter((r) => r.method === 'PUT');

  // Records every state of the three progress figures.
  async function recordFigures(page) {
    await page.evaluate(() => {
      const ids = ['upload-amount', 'upload-speed', 'upload-eta'];
      const read = () => ids.map((id) => document.getElementById(id).textContent);
      window.figures = [];
      const observer = new MutationObserver(() => window.figures.push(read()));
      for (const id of ids) observer.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    });
    return () => page.evaluate(() => window.figures);
  }

  test('a 20 MiB file is stored byte-identical in chunks of 1, 2, 4, 8 and 5 MiB', async () => {
    const { file, bytes } = localFile('big.bin', 20 * MiB);
    const { context, page, requests } = await uploadPage();
    const figures = await recordFigures(page);
    await startUpload(page, file);
    await assertCompleted(page, server.file('big.bin'), bytes);

    const seen = await figures();
    assert.deepEqual(seen[0], ['0 B / 20.0 MiB', '', '0%']);
    assert.ok(
      seen.some(([amount, speed, eta]) =>
        /^\d+\.\d MiB \/ 20\.0 MiB$/.test(amount) && /^\d+\.\d [KMGT]iB\/s$/.test(speed) && /^\d+% · \d+s remaining$/.test(eta)),
      'progress with a rate while chunks are sent: ' + JSON.stringify(seen.slice(0, 5)),
    );
    assert.equal(seen.at(-2)[0], 'Saving file…');
    assert.deepEqual(seen.at(-1), ['Upload complete', '', '100%']);

    assert.deepEqual(requests.map((r) => r.method), ['HEAD', 'PUT', 'PUT', 'PUT', 'PUT', 'PUT', 'POST']);
    assert.deepEqual(puts(requests).map((r) => r.length / MiB), [1, 2, 4, 8, 5]);
    assert.deepEqual(puts(requests).map((r) => Number(r.offset) / MiB), [0, 1, 3, 7, 15]);
    const id = requests[0].id;
    assert.match(id, /^[0-9a-f]{64}$/);
    assert.ok(requests.every((r) => r.id === id));
    assert.deepEqual(requests[0].params, ['path', 'id', 'name', 'size']);
    assert.deepEqual(requests.at(-1).params, ['path', 'id', 'name', 'size', 'offset']);
    assert.equal(requests.at(-1).offset, String(15 * MiB));
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test('a file with spaces in its name goes into the folder shown', async () => {
    fs.mkdirSync(server.file('sub dir'));
    const { file, bytes } = localFile('my file & more.txt', 3000);
    const { context, page, requests } = await uploadPage('sub dir');
    await startUpload(page, file);
    await assertCompleted(page, server.file('sub dir', 'my file & more.txt'), bytes);
    assert.deepEqual(requests.map((r) => r.method), ['HEAD', 'PUT', 'POST']);
    await context.close();
  });

  test('an empty file sends HEAD and POST only', async () => {
    const { file, bytes } = localFile('empty.txt', 0);
    const { context, page, requests } = await uploadPage();
    await startUpload(page, file);
    await assertCompleted(page, server.file('empty.txt'), bytes);
    assert.deepEqual(requests.map((r) => r.method), ['HEAD', 'POST']);
    await context.close();
  });

  test("the chunk size follows each chunk's duration: doubled under 2 s, kept up to 8 s, halved down to 64 KiB above", async () => {
    const { file, bytes } = localFile('slow.bin', 7 * MiB);
    const { context, page, requests } = await uploadPage();
    const durations = [1500, 5000];
    await page.route('**/upload/chunk?**', async (route) => {
      if (route.request().method() === 'PUT') await page.clock.runFor(durations.shift() || 8001);
      await route.continue();
    });
    await startUpload(page, file);
    await assertCompleted(page, server.file('slow.bin'), bytes);
    assert.deepEqual(puts(requests).map((r) => r.length / KiB), [1024, 2048, 2048, 1024, 512, 256, 128, 64, 64]);
    await context.close();
  });

  test('a 503 and a dropped connection are retried after 1 and 2 seconds with halved chunks', async () => {
    const { file, bytes } = localFile('retried.bin', MiB);
    const { context, page, requests } = await uploadPage();
    let put = 0;
    let failed = 0;
    await page.route('**/upload/chunk?**', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      put += 1;
      if (put > 2) return route.continue();
      await fail(page, route, put === 1 ? 503 : 'abort');
      failed += 1;
    });
    await startUpload(page, file);

    await retrying(page, () => failed, 1);
    await backOff(page, requests, 1000);
    await retrying(page, () => failed, 2);
    await backOff(page, requests, 2000);

    await assertCompleted(page, server.file('retried.bin'), bytes);
    const sent = puts(requests);
    assert.deepEqual(sent.map((r) => r.length / KiB), [1024, 512, 256, 512, 256]);
    assert.deepEqual(sent.map((r) => Number(r.offset) / KiB), [0, 0, 0, 256, 768]);
    await context.close();
  });

  test('six failures in a row end the upload with the last message', async () => {
    const { file } = localFile('never.bin', 1000);
    const { context, page, requests } = await uploadPage();
    let failed = 0;
    await page.route('**/upload/chunk?**', async (route) => {
      await fail(page, route, 502);
      failed += 1;
    });
    await startUpload(page, file);
    for (const [n, ms] of [1000, 2000, 4000, 8000, 16000].entries()) {
      await retrying(page, () => failed, n + 1);
      await backOff(page, requests, ms);
    }
    await waitForText(page, 'upload-amount', 'Upload failed: server returned HTTP 502');
    await page.clock.runFor(60000);
    await h.sleep(300);
    assert.deepEqual(requests.map((r) => r.method), Array(6).fill('HEAD'));
    assert.equal(await uploadButton(page).textContent(), 'Retry upload');
    await context.close();
  });

  test('a 409 ends the upload at once and Retry upload resumes from the offset the server holds', async () => {
    const { file, bytes } = localFile('conflict.bin', 2.5 * MiB);
    const { context, page, requests } = await uploadPage();
    let put = 0;
    await page.route('**/upload/chunk?**', async (route) => {
      if (route.request().method() === 'PUT' && ++put === 2) {
        await route.fulfill({ status: 409, contentType: 'text/plain', body: 'file changed during sync\n' });
      } else {
        await route.continue();
      }
    });
    await startUpload(page, file);
    await waitForText(page, 'upload-amount', 'Upload failed: server returned HTTP 409');
    assert.equal(await text(page, 'upload-speed'), '');
    assert.equal(await text(page, 'upload-eta'), '');
    assert.equal(await uploadButton(page).textContent(), 'Retry upload');
    assert.equal(await uploadButton(page).isEnabled(), true);
    await page.clock.runFor(60000);
    await h.sleep(300);
    assert.deepEqual(requests.map((r) => r.method), ['HEAD', 'PUT', 'PUT'], 'a 409 must not be retried');

    await page.unroute('**/upload/chunk?**');
    const figures = await recordFigures(page);
    await uploadButton(page).click();
    await assertCompleted(page, server.file('conflict.bin'), bytes);
    assert.deepEqual((await figures())[0], ['1.0 MiB / 2.5 MiB', '', '40%']);
    const resumed = requests.slice(3);
    assert.deepEqual(resumed.map((r) => r.method), ['HEAD', 'PUT', 'PUT', 'POST']);
    // The server held the first MiB; nothing before it is sent again.
    assert.deepEqual(puts(resumed).map((r) => Number(r.offset) / KiB), [1024, 2048]);
    assert.ok(requests.every((r) => r.id === requests[0].id), 'the retry must keep the upload id');
    await context.close();
  });

  test('an acknowledgment beyond the chunk sent is followed without resending', async () => {
    const { file, bytes } = localFile('lost-answer.bin', 2 * MiB);
    const { context, page, requests } = await uploadPage();
    let put = 0;
    let stored = null;
    await page.route('**/upload/chunk?**', async (route) => {
      if (route.request().method() === 'PUT' && ++put === 1) {
        // The server stores the chunk but its answer never arrives.
        stored = (await route.fetch()).headers()['x-transfer-offset'];
        await fail(page, route, 'abort');
      } else {
        await route.continue();
      }
    });
    await startUpload(page, file);
    await retrying(page, () => stored !== null, 1);
    assert.equal(stored, String(MiB));
    await backOff(page, requests, 1000);
    await assertCompleted(page, server.file('lost-answer.bin'), bytes);
    // The repeated PUT (512 KiB from 0) is acknowledged with 1 MiB; the
    // next one starts there.
    assert.deepEqual(puts(requests).map((r) => [Number(r.offset) / KiB, r.length / KiB]), [
      [0, 1024],
      [0, 512],
      [1024, 1024],
    ]);
    await context.close();
  });

  test('an offset the server should not have answered ends the upload', async () => {
    const { file } = localFile('odd.bin', 1000);
    const cases = [
      { name: 'HEAD without offset', method: 'HEAD', offset: null, message: 'invalid upload offset' },
      { name: 'HEAD beyond the size', method: 'HEAD', offset: '1001', message: 'invalid upload offset' },
      { name: 'HEAD not a whole number', method: 'HEAD', offset: '0.5', message: 'invalid upload offset' },
      { name: 'PUT acknowledging nothing', method: 'PUT', offset: '0', message: 'invalid upload acknowledgment' },
      { name: 'PUT beyond the size', method: 'PUT', offset: '1001', message: 'invalid upload acknowledgment' },
    ];
    for (const c of cases) {
      const { context, page } = await uploadPage();
      await page.route('**/upload/chunk?**', async (route) => {
        const method = route.request().method();
        const offset = method === c.method ? c.offset : '0';
        await route.fulfill({ status: 204, headers: offset === null ? {} : { 'X-Transfer-Offset': offset } });
      });
      await startUpload(page, file);
      await waitForText(page, 'upload-amount', 'Upload failed: ' + c.message);
      assert.equal(await uploadButton(page).textContent(), 'Retry upload', c.name);
      await context.close();
    }
  });
});
