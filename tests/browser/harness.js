// Starts the real executable on 127.0.0.1 with a fresh shared folder and
// drives its page in Debian's headless Chromium through playwright-core.
// Every process a test starts is stopped by its pid; every wait is bounded.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIN = process.env.MOSSDROP_BIN || path.join(__dirname, '..', '..', 'build', 'mossdrop');
const CHROMIUM = process.env.MOSSDROP_CHROMIUM || '/usr/bin/chromium';

const KiB = 1024;
const MiB = 1024 * KiB;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls check() until it returns a truthy value; fails after timeoutMs.
async function waitFor(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(25);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.setTimeout(1000);
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
    socket.on('timeout', () => {
      socket.destroy();
      resolve(false);
    });
  });
}

// A temporary folder removed by cleanup().
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The main computer on a free port. Options: syncKey (sets
// MOSSDROP_SYNC_KEY), args (more command-line arguments).
async function startServer(options = {}) {
  const tmp = tempDir('mossdrop-browser-');
  const root = path.join(tmp.dir, 'share');
  const env = { ...process.env };
  delete env.MOSSDROP_SYNC_KEY;
  if (options.syncKey) env.MOSSDROP_SYNC_KEY = options.syncKey;
  const port = await freePort();
  const child = spawn(BIN, ['-dir', root, '-addr', `127.0.0.1:${port}`, ...(options.args || [])], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (data) => {
    log += data.toString();
  });
  let exited = false;
  const exit = new Promise((resolve) => child.on('exit', () => {
    exited = true;
    resolve();
  }));

  const server = {
    root,
    port,
    url: `http://127.0.0.1:${port}`,
    log: () => log,
    file: (...parts) => path.join(root, ...parts),
    async stop() {
      if (!exited) {
        process.kill(child.pid, 'SIGTERM');
        await Promise.race([exit, sleep(5000)]);
        if (!exited) {
          process.kill(child.pid, 'SIGKILL');
          await Promise.race([exit, sleep(5000)]);
        }
      }
      tmp.cleanup();
    },
  };
  try {
    await waitFor(async () => {
      if (exited) throw new Error('server ended at start-up:\n' + log);
      return canConnect(port);
    }, 'the server to listen');
  } catch (err) {
    await server.stop();
    throw err;
  }
  return server;
}

// options: more launch options of playwright-core (ignoreDefaultArgs, ...).
function launchBrowser(options = {}) {
  return chromium.launch({
    ...options,
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh context and page whose script errors are collected in
// page.errors, so a test can check that the script ran cleanly.
async function openPage(browser, url, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  if (url) await page.goto(url);
  return { context, page };
}

// Bytes that differ at every offset modulo a prime, so a chunk stored at
// the wrong place or twice is caught by comparing the stored file.
function patternBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + (i >> 8) * 7) % 251;
  return bytes;
}

module.exports = {
  KiB,
  MiB,
  sleep,
  waitFor,
  tempDir,
  startServer,
  launchBrowser,
  openPage,
  patternBytes,
};
