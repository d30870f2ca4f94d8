// The page script's pure functions, loaded into Node without a browser.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const page = require(path.join(__dirname, '..', '..', 'web', 'script.js'));

const KiB = 1024;
const MiB = 1024 * KiB;

test('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [NaN, '0 B'],
    [undefined, '0 B'],
    ['many', '0 B'],
    [0.4, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [MiB - 1, '1024.0 KiB'],
    [MiB, '1.0 MiB'],
    [12.04 * MiB, '12.0 MiB'],
    [Math.pow(2, 30) * 2.25, '2.3 GiB'],
    [Math.pow(2, 40), '1.0 TiB'],
    [Math.pow(2, 50), '1024.0 TiB'],
  ];
  for (const [bytes, text] of cases) assert.equal(page.formatBytes(bytes), text, `formatBytes(${bytes})`);
});

test('formatTime', () => {
  const cases = [
    [NaN, 'calculating ETA...'],
    [Infinity, 'calculating ETA...'],
    [-1, 'calculating ETA...'],
    [0, '0s remaining'],
    [0.2, '1s remaining'],
    [59.2, '60s remaining'],
    [60, '1m 0s remaining'],
    [61.5, '1m 2s remaining'],
    [119.5, '1m 60s remaining'],
    [3725, '62m 5s remaining'],
  ];
  for (const [seconds, text] of cases) assert.equal(page.formatTime(seconds), text, `formatTime(${seconds})`);
});

test('windowsArgument quotes for the Windows command line', () => {
  const cases = [
    ['C:\\work\\project copy', '"C:\\work\\project copy"'],
    ['C:\\work\\', '"C:\\work\\\\"'],
    ['C:\\', '"C:\\\\"'],
    ['a"b', '"a\\"b"'],
    ['a\\"b', '"a\\\\\\"b"'],
    ['a\\\\"b', '"a\\\\\\\\\\"b"'],
    ['a"', '"a\\""'],
    ['a"\\', '"a\\"\\\\"'],
    ['\\\\server\\share', '"\\\\server\\share"'],
    ['', '""'],
    ['http://127.0.0.1:8080', '"http://127.0.0.1:8080"'],
  ];
  for (const [value, argument] of cases) assert.equal(page.windowsArgument(value), argument, `windowsArgument(${value})`);
});

test('targetFolderPath', () => {
  const cases = [
    ['', ''],
    ['   ', ''],
    ['C:\\work\\project copy', 'C:\\work\\project copy'],
    ['  C:\\work\\  ', 'C:\\work'],
    ['C:\\work\\\\//', 'C:\\work'],
    ['C:\\', 'C:\\'],
    ['C:', 'C:'],
    ['\\', '\\'],
    ['/', '/'],
    ['\u201CD:\\Backup\\\u201D', 'D:\\Backup'],
    ['\u2018D:\\Backup\u2019', 'D:\\Backup'],
    ['"  D:\\Backup\\ "', 'D:\\Backup'],
    ["'C:\\'", 'C:\\'],
    ['""', ''],
    ['"', '"'],
    // Only matching pairs are removed.
    ['"D:\\Backup\u201D', '"D:\\Backup\u201D'],
    ['\u201DD:\\Backup\u201C', '\u201DD:\\Backup\u201C'],
  ];
  for (const [value, folder] of cases) assert.equal(page.targetFolderPath(value), folder, `targetFolderPath(${value})`);
});

test('set-up commands', () => {
  assert.equal(
    page.curlCommand('http://192.168.1.5:8080/client.exe'),
    'curl.exe --fail --location --output "mossdrop.exe" "http://192.168.1.5:8080/client.exe"',
  );
  assert.equal(
    page.syncCommand('http://192.168.1.5:8080', 'C:\\'),
    '.\\mossdrop.exe -sync "http://192.168.1.5:8080" -dir "C:\\\\"',
  );
});

test('nextChunkSize doubles fast chunks, halves slow or failed ones, within 64 KiB and 8 MiB', () => {
  const cases = [
    [MiB, 0, 2 * MiB],
    [MiB, 1.999, 2 * MiB],
    [MiB, 2, MiB],
    [MiB, 8, MiB],
    [MiB, 8.001, MiB / 2],
    [MiB, Infinity, MiB / 2],
    [4 * MiB, 0.1, 8 * MiB],
    [8 * MiB, 0.1, 8 * MiB],
    [6 * MiB, 0.1, 8 * MiB],
    [128 * KiB, 9, 64 * KiB],
    [64 * KiB, 9, 64 * KiB],
    [96 * KiB, 9, 64 * KiB],
    [100001, Infinity, 65536],
    [200001, Infinity, 100000],
  ];
  for (const [limit, seconds, next] of cases) {
    assert.equal(page.nextChunkSize(limit, seconds), next, `nextChunkSize(${limit}, ${seconds})`);
  }

  // From the start, fast chunks reach the ceiling in three steps and slow
  // ones the floor in four.
  let limit = MiB;
  const grown = [];
  for (let i = 0; i < 5; i++) grown.push((limit = page.nextChunkSize(limit, 0.5)));
  assert.deepEqual(grown, [2, 4, 8, 8, 8].map((n) => n * MiB));
  limit = MiB;
  const shrunk = [];
  for (let i = 0; i < 5; i++) shrunk.push((limit = page.nextChunkSize(limit, 10)));
  assert.deepEqual(shrunk, [512, 256, 128, 64, 64].map((n) => n * KiB));
});

test('chartCeiling: the smallest power of two not below the peak, at least 1024', () => {
  const s = (upload, download = 0) => ({ time: 0, upload, download });
  const cases = [
    [[], 1024],
    [[s(0), s(1024)], 1024],
    [[s(1500)], 2048],
    [[s(0, 2048)], 2048],
    [[s(2049), s(3)], 4096],
    [[s(1), s(0, Math.pow(2, 40) + 1)], Math.pow(2, 41)],
  ];
  for (const [samples, ceiling] of cases) {
    assert.equal(page.chartCeiling(samples), ceiling, JSON.stringify(samples));
  }
});

test('reconnectDelay: doubling from 500 ms up to 10 seconds', () => {
  const delays = Array.from({ length: 8 }, (_, attempt) => page.reconnectDelay(attempt));
  assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000, 10000, 10000, 10000]);
});
