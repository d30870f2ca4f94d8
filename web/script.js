// The page's script. It runs once at the end of the page's body and takes
// over from the server-rendered forms: resumable chunked uploads, folder
// creation without leaving the page, the set-up commands for another
// computer with their copy buttons, and the live view of the folder and of
// the sync targets. The formatters at the top are shared by
// every part of the script. The pure functions are also exported for Node so
// that they can be tested without a browser.
(function () {
  'use strict';

  // ---- Formats --------------------------------------------------------------

  const byteUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

  // "1023 B", "1.5 KiB", ... ; zero and non-numbers read "0 B".
  function formatBytes(b) {
    if (!b || isNaN(b)) return '0 B';
    // log2 is exact for powers of two, so 1 MiB is never read as 1023.9 KiB.
    let i = Math.floor(Math.log2(b) / 10);
    i = Number.isFinite(i) ? Math.min(Math.max(i, 0), byteUnits.length - 1) : 0;
    const value = b / Math.pow(1024, i);
    return value.toFixed(i === 0 ? 0 : 1) + ' ' + byteUnits[i];
  }

  // Time left of a transfer. Minutes and seconds are rounded separately
  // (119.5 seconds read "1m 60s remaining").
  function formatTime(s) {
    if (!Number.isFinite(s) || s < 0) return 'calculating ETA...';
    if (s < 60) return Math.ceil(s) + 's remaining';
    return Math.floor(s / 60) + 'm ' + Math.ceil(s % 60) + 's remaining';
  }

  // ---- Set-up commands ------------------------------------------------------

  // Quotes a value as one argument for a Windows command line (the rules
  // of CommandLineToArgvW): backslashes only need escaping before a quote,
  // including the closing quote that this function adds.
  function windowsArgument(value) {
    const escaped = String(value)
      .replace(/(\\*)"/g, (match, slashes) => slashes + slashes + '\\"')
      .replace(/(\\+)$/, '$1$1');
    return '"' + escaped + '"';
  }

  const quotePairs = ['""', "''", '\u201C\u201D', '\u2018\u2019'];

  // The folder typed into the target-folder field, as pasted from anywhere:
  // surrounding quotes (straight or typographic) and trailing separators are
  // dropped, except that a drive root or a lone separator keeps its
  // separator, since without it the path would mean something else.
  function targetFolderPath(value) {
    let folder = String(value).trim();
    if (folder.length >= 2 && quotePairs.includes(folder[0] + folder[folder.length - 1])) {
      folder = folder.slice(1, -1).trim();
    }
    const shortened = folder.replace(/[\\/]+$/, '');
    if (shortened === '' || shortened.endsWith(':')) return folder;
    return shortened;
  }

  function curlCommand(downloadURL) {
    return 'curl.exe --fail --location --output "mossdrop.exe" ' + windowsArgument(downloadURL);
  }

  function syncCommand(origin, folder) {
    return '.\\mossdrop.exe -sync ' + windowsArgument(origin) + ' -dir ' + windowsArgument(folder);
  }

  // ---- Chunk size -----------------------------------------------------------

  const firstChunkSize = 1048576;
  const minChunkSize = 65536;
  // Also the largest chunk the server accepts.
  const maxChunkSize = 8388608;

  // The size of the next chunk after one that took the given seconds: fast
  // chunks double it, slow ones halve it. A failed request counts as slow
  // (pass Infinity).
  function nextChunkSize(limit, seconds) {
    if (seconds < 2) return Math.min(limit * 2, maxChunkSize);
    if (seconds > 8) return Math.max(Math.floor(limit / 2), minChunkSize);
    return limit;
  }

  // ---- Page helpers ---------------------------------------------------------

  // Timers go through here so that one place decides how the script waits.
  function delay(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(element, text) {
    if (element) element.textContent = text;
  }

  // ---- Set-up commands on the page ------------------------------------------

  function setupCommands() {
    const curlBox = byId('curl-command');
    const download = byId('client-download');
    if (curlBox && download) {
      curlBox.value = curlCommand(new URL(download.getAttribute('href'), location.href).href);
    }

    const field = byId('sync-folder');
    const syncBox = byId('sync-command');
    if (!field || !syncBox) return;
    const copyButton = byId('copy-sync');
    const status = byId('sync-command-status');
    const fallbackFolder = field.getAttribute('placeholder') || 'C:\\work\\project copy';
    const update = () => {
      const folder = targetFolderPath(field.value);
      syncBox.value = syncCommand(location.origin, folder || fallbackFolder);
      if (copyButton) copyButton.disabled = folder === '';
      setText(status, '');
    };
    field.addEventListener('input', update);
    update();
  }

  // Copies the text box named by the button's "data-copy". Without a
  // clipboard interface (pages served over plain HTTP to another computer
  // have none) the text is selected and copied the old way; if even that is
  // refused, it stays selected for the user to copy.
  async function copyCommand(button) {
    const id = button.getAttribute('data-copy');
    const box = byId(id);
    const status = byId(id + '-status');
    if (!box) return;
    if (navigator.clipboard && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(box.value);
        setText(status, 'Copied to clipboard.');
        return;
      } catch (err) {
        // Refused (no permission, page not focused): fall back below.
      }
    }
    box.focus();
    box.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    if (copied) {
      button.focus();
      setText(status, 'Copied to clipboard.');
    } else {
      setText(status, 'Press Ctrl+C to copy the selected command.');
    }
  }

  function setupCopyButtons() {
    for (const button of document.querySelectorAll('button[data-copy]')) {
      button.addEventListener('click', () => copyCommand(button));
    }
  }

  // ---- Folder creation ------------------------------------------------------

  function setupFolderForm() {
    const form = byId('mkdir-form');
    if (!form) return;
    const message = byId('file-message');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = form.querySelector('button');
      if (button) button.disabled = true;
      try {
        // The server answers with a redirect to the listing, which fetch
        // follows; only the final answer tells whether it worked.
        const response = await fetch(new URL(form.getAttribute('action'), location.href), {
          method: 'POST',
          body: new URLSearchParams(new FormData(form)),
        });
        if (!response.ok) throw new Error('Could not create folder.');
        // The new folder reaches the table through the live view.
        form.reset();
      } catch (err) {
        setText(message, err.message);
      } finally {
        if (button) button.disabled = false;
      }
    });
  }

  // ---- Uploads --------------------------------------------------------------

  const requestTimeoutMs = 90000;
  const maxRetries = 5;

  // The upload id of each selected file. A failed upload keeps its id, so
  // submitting the same selection again resumes where the server stands; a
  // discarded file object drops its entry.
  const uploadIDs = new WeakMap();

  function newUploadID() {
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function uploadFailure(message, retryable) {
    const err = new Error(message);
    err.retryable = retryable;
    return err;
  }

  // One request of the chunk protocol. Resolves with the server's
  // "X-Transfer-Offset" as a number (NaN when missing) on 204; rejects with
  // an error whose "retryable" says whether sending it again may help.
  function uploadRequest(method, url, body, onProgress) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, url);
      xhr.timeout = requestTimeoutMs;
      if (onProgress && body) {
        xhr.upload.onprogress = (event) => onProgress(event.loaded);
      }
      xhr.onload = () => {
        if (xhr.status === 204) {
          const header = xhr.getResponseHeader('X-Transfer-Offset');
          resolve(header === null || header.trim() === '' ? NaN : Number(header));
          return;
        }
        const retryable = xhr.status >= 500 || xhr.status === 429 || xhr.status === 408;
        reject(uploadFailure('server returned HTTP ' + xhr.status, retryable));
      };
      xhr.onerror = xhr.ontimeout = xhr.onabort = () => {
        reject(uploadFailure('connection interrupted', true));
      };
      xhr.send(body === undefined ? null : body);
    });
  }

  // The elements one upload writes into.
  function uploadView(form) {
    const box = byId('upload-progress');
    return {
      form,
      button: form.querySelector('button'),
      box,
      bar: box && box.querySelector('progress'),
      amount: byId('upload-amount'),
      speed: byId('upload-speed'),
      eta: byId('upload-eta'),
    };
  }

  function showUploadProgress(view, size, bytes, rate) {
    const percent = size === 0 ? 100 : (100 * bytes) / size;
    if (view.bar) view.bar.value = percent;
    setText(view.amount, formatBytes(bytes) + ' / ' + formatBytes(size));
    setText(view.speed, rate ? formatBytes(rate) + '/s' : '');
    let left = Math.round(percent) + '%';
    if (rate) left += ' · ' + formatTime((size - bytes) / rate);
    setText(view.eta, left);
  }

  // Runs request() until it succeeds, retrying failures that may pass with a
  // growing pause and a smaller chunk; five failures in a row give up.
  async function withRetries(upload, request) {
    for (;;) {
      try {
        const result = await request();
        upload.failures = 0;
        return result;
      } catch (err) {
        if (!err.retryable || upload.failures + 1 > maxRetries) throw err;
        upload.failures += 1;
        upload.limit = nextChunkSize(upload.limit, Infinity);
        setText(upload.view.amount, 'Connection interrupted. Retrying…');
        setText(upload.view.speed, '');
        await delay(500 * Math.pow(2, upload.failures));
      }
    }
  }

  // HEAD for the offset the server holds, PUTs from there, POST to finish.
  async function sendUpload(upload) {
    const { file, url, view } = upload;
    const size = file.size;
    let offset = await withRetries(upload, () => uploadRequest('HEAD', url.href));
    if (!Number.isInteger(offset) || offset < 0 || offset > size) {
      throw uploadFailure('invalid upload offset', false);
    }
    showUploadProgress(view, size, offset, 0);

    while (offset < size) {
      url.searchParams.set('offset', String(offset));
      const acknowledged = await withRetries(upload, async () => {
        const started = performance.now();
        const chunk = file.slice(offset, offset + upload.limit);
        const result = await uploadRequest('PUT', url.href, chunk, (sent) => {
          const seconds = Math.max((performance.now() - started) / 1000, 0.001);
          showUploadProgress(view, size, offset + sent, sent / seconds);
        });
        upload.limit = nextChunkSize(upload.limit, (performance.now() - started) / 1000);
        return result;
      });
      // The server may acknowledge more than was sent when it already had
      // those bytes (an answer lost after the server stored the chunk).
      if (!Number.isInteger(acknowledged) || acknowledged <= offset || acknowledged > size) {
        throw uploadFailure('invalid upload acknowledgment', false);
      }
      offset = acknowledged;
    }

    setText(view.amount, 'Saving file…');
    await withRetries(upload, () => uploadRequest('POST', url.href));
  }

  async function submitUpload(view, file) {
    let id = uploadIDs.get(file);
    if (!id) {
      id = newUploadID();
      uploadIDs.set(file, id);
    }
    const url = new URL(view.form.getAttribute('action'), location.href);
    url.pathname = '/upload/chunk';
    url.searchParams.set('id', id);
    url.searchParams.set('name', file.name);
    url.searchParams.set('size', String(file.size));
    const upload = { file, url, view, failures: 0, limit: firstChunkSize };

    if (view.button) {
      view.button.disabled = true;
      view.button.textContent = 'Uploading...';
    }
    if (view.box) view.box.hidden = false;
    try {
      await sendUpload(upload);
    } catch (err) {
      setText(view.amount, 'Upload failed: ' + err.message);
      setText(view.speed, '');
      setText(view.eta, '');
      // The file stays selected, so the next submission resumes.
      if (view.button) {
        view.button.disabled = false;
        view.button.textContent = 'Retry upload';
      }
      return;
    }
    showUploadProgress(view, file.size, file.size, 0);
    setText(view.amount, 'Upload complete');
    // Clearing the selection means the same file uploaded later gets a new id.
    view.form.reset();
    if (view.button) {
      view.button.disabled = false;
      view.button.textContent = 'Upload';
    }
  }

  function setupUploadForm() {
    const form = byId('upload-form');
    if (!form) return;
    const view = uploadView(form);
    let running = false;
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const input = form.querySelector('input[type="file"]');
      const file = input && input.files && input.files[0];
      if (!file || running) return;
      running = true;
      try {
        await submitUpload(view, file);
      } finally {
        running = false;
      }
    });
  }

  // ---- Live view ------------------------------------------------------------
  //
  // One WebSocket to "/live" for the folder the page shows. The server sends
  // a snapshot, then an update about every 200 milliseconds; each message
  // redraws the file table (when it carries "files"), the target rows, the
  // chart and the rate figures. A lost connection is shown at once and
  // retried with a growing delay; a socket silent for more than 5 seconds is
  // closed, which retries it the same way. Every text that comes from a
  // message is inserted as text, never as markup.

  const chartWindowMs = 60000;
  const staleReportMs = 3000;
  const silenceLimitMs = 5000;
  const watchdogPeriodMs = 1000;
  const firstReconnectDelayMs = 500;
  const maxReconnectDelayMs = 10000;

  const syncPhases = new Map([
    ['scanning', 'Checking folders'],
    ['syncing', 'Syncing'],
    ['idle', 'Up to date'],
    ['retrying', 'Retrying'],
  ]);
  const syncActions = new Map([
    ['upload', 'Receiving from target'],
    ['download', 'Sending to target'],
    ['delete', 'Applying a deletion'],
  ]);

  let liveSocket = null;
  let reconnectTimer = null;
  let reconnectAttempt = 0;
  let lastMessageAt = typeof performance !== 'undefined' ? performance.now() : 0;
  let leaving = false;
  let lastServerTime = 0;
  let syncHistory = [];
  const syncRows = new Map();
  const syncStatus = typeof document !== 'undefined' ? byId('sync-status') : null;

  // The wait before reconnect attempt number attempt (0 for the first):
  // 500, 1000, 2000, 4000, 8000 ms, then 10 seconds for every further one.
  function reconnectDelay(attempt) {
    return Math.min(maxReconnectDelayMs, firstReconnectDelayMs * Math.pow(2, attempt));
  }

  // The chart's upper value: the smallest power of two not below the
  // largest rate in the samples, and at least 1024.
  function chartCeiling(samples) {
    let peak = 1024;
    for (const s of samples) peak = Math.max(peak, s.upload, s.download);
    return Math.pow(2, Math.ceil(Math.log2(peak)));
  }

  // The path data of one line ("upload" or "download") in the chart's
  // 1000 by 140 space: the server time now at x 1000, 60 seconds earlier at
  // x 0; 0 on the bottom grid line (y 139), the ceiling at y 2.
  function chartPath(samples, now, key, ceiling) {
    let d = '';
    samples.forEach((s, i) => {
      const x = 1000 * (1 - (now - s.time) / chartWindowMs);
      const y = 139 - (137 * s[key]) / ceiling;
      d += (i === 0 ? ' M' : ' L') + x.toFixed(1) + ' ' + y.toFixed(1);
    });
    return d;
  }

  // An element with an optional class and an optional text (as text).
  function uiElement(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined && text !== null) element.textContent = text;
    return element;
  }

  // The connection indicator: "live", "error" or "waiting" colour its dot
  // and text.
  function setConnection(state, text) {
    const indicator = byId('sync-connection');
    if (!indicator) return;
    indicator.dataset.state = state;
    indicator.textContent = text;
  }

  function connectDashboard() {
    reconnectTimer = null;
    const url = new URL('/live', location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = '';
    url.searchParams.set('path', new URLSearchParams(location.search).get('path') || '');
    let socket;
    try {
      socket = new WebSocket(url.href);
    } catch (err) {
      // Refused before any connection (a blocked port, say): retried like
      // a connection that closed.
      liveSocket = null;
      scheduleReconnect();
      return;
    }
    liveSocket = socket;
    lastMessageAt = performance.now();
    socket.onmessage = (event) => {
      if (socket !== liveSocket) return;
      try {
        renderDashboard(JSON.parse(event.data));
      } catch (err) {
        socket.close();
        return;
      }
      lastMessageAt = performance.now();
      reconnectAttempt = 0;
    };
    socket.onerror = () => {
      if (socket === liveSocket) socket.close();
    };
    socket.onclose = () => {
      if (leaving || socket !== liveSocket) return;
      scheduleReconnect();
    };
  }

  function scheduleReconnect() {
    dashboardDisconnected();
    clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(connectDashboard, reconnectDelay(reconnectAttempt));
    reconnectAttempt += 1;
  }

  // Closes a socket that has said nothing for too long; its close event
  // then schedules the next attempt.
  function watchSilence() {
    if (leaving || !liveSocket) return;
    if (performance.now() - lastMessageAt > silenceLimitMs) liveSocket.close();
  }

  function renderDashboard(message) {
    lastServerTime = message.now;
    if (message.files) renderFiles(message.files);
    setConnection('live', 'Live file updates');
    if (!syncStatus) return;
    const targets = Array.isArray(message.targets) ? message.targets : [];
    const shown = new Set(targets.map((report, position) => renderSyncTarget(report, position)));
    for (const [key, row] of syncRows) {
      if (shown.has(key)) continue;
      row.root.remove();
      syncRows.delete(key);
    }
    updateSyncChart(message.now, message.sample, message.history);
    if (targets.some((t) => t.ageMillis > staleReportMs)) {
      setConnection('error', 'Reconnecting to target');
    } else if (targets.length > 0) {
      setConnection('live', 'Live · 200ms updates');
    } else {
      setConnection('waiting', 'No targets connected');
    }
    setText(
      byId('sync-message'),
      targets.length > 0 ? '' : 'Connect another computer to start syncing. Transfer speeds will appear here.',
    );
  }

  function renderFiles(view) {
    setText(byId('file-message'), view.error || '');
    if (view.error) return;
    const entries = Array.isArray(view.entries) ? view.entries : [];
    const rows = [];
    const row = (link, size, modified) => {
      const tr = uiElement('tr');
      const name = uiElement('td');
      name.append(link);
      tr.append(name, uiElement('td', 'col-size', size), uiElement('td', 'col-modified', modified));
      return tr;
    };
    if (view.parentURL) {
      const up = uiElement('a', 'folder', '../');
      up.setAttribute('href', view.parentURL);
      rows.push(row(up, '—', '—'));
    }
    for (const entry of entries) {
      const link = uiElement('a', entry.isDir ? 'folder' : null, entry.isDir ? entry.name + '/' : entry.name);
      link.setAttribute('href', entry.url);
      if (!entry.isDir) link.setAttribute('download', '');
      rows.push(row(link, entry.size, entry.modified));
    }
    if (entries.length === 0) {
      const empty = uiElement('td', 'empty', 'This folder is empty.');
      empty.colSpan = 3;
      const tr = uiElement('tr');
      tr.append(empty);
      rows.push(tr);
    }
    const list = byId('file-list');
    if (list) list.replaceChildren(...rows);
    setText(byId('file-count'), entries.length + ' items');
  }

  function makeTargetRow() {
    const row = {
      root: uiElement('div', 'sync-target'),
      title: uiElement('strong'),
      phase: uiElement('span', 'target-phase'),
      action: uiElement('span', 'target-action'),
      amount: uiElement('span', 'target-amount'),
      bar: uiElement('progress'),
      detail: uiElement('div', 'target-detail'),
    };
    row.bar.max = 100;
    const heading = uiElement('div', 'target-heading');
    heading.append(row.title, row.phase);
    const progress = uiElement('div', 'target-progress');
    progress.append(row.action, row.amount);
    row.root.append(heading, progress, row.bar, row.detail);
    return row;
  }

  // Draws one target's row at its position and returns its key. Rows are
  // kept and moved, never rebuilt, so their progress bars run on smoothly.
  function renderSyncTarget(report, position) {
    const key = report.id;
    let row = syncRows.get(key);
    if (!row) {
      row = makeTargetRow();
      syncRows.set(key, row);
    }
    const number = position + 1;
    const stale = report.ageMillis > staleReportMs;
    row.title.textContent = 'Target ' + number;
    row.phase.textContent = stale ? 'Waiting for updates' : syncPhases.get(report.phase) || 'Connecting';
    row.action.textContent = stale ? 'Connection interrupted' : syncActions.get(report.active) || 'No active transfer';
    const transferring = !stale && (report.active === 'upload' || report.active === 'download');
    row.bar.hidden = !transferring;
    row.bar.setAttribute('aria-label', 'Target ' + number + ' file progress');
    let amount = '';
    if (transferring) {
      const rate = report.active === 'upload' ? report.uploadRate : report.downloadRate;
      amount = formatBytes(report.bytes);
      if (report.size >= 0) {
        const percent = report.size === 0 ? 100 : Math.min(100, (report.bytes / report.size) * 100);
        row.bar.value = percent;
        amount += ' / ' + formatBytes(report.size) + ' · ' + Math.round(percent) + '%';
        if (rate > 0 && report.size > report.bytes) amount += ' · ' + formatTime((report.size - report.bytes) / rate);
      } else {
        // Without a value the bar shows that work goes on, not how much.
        row.bar.removeAttribute('value');
      }
    }
    row.amount.textContent = amount;
    row.detail.textContent =
      report.downloadQueued + ' to send · ' + report.uploadQueued + ' to receive · ' + report.deleteQueued +
      ' to delete · ' + report.completed + ' completed · ' + report.failed + ' failed';
    row.detail.classList.toggle('failed', report.failed > 0);
    const here = syncStatus.children[position] || null;
    if (here !== row.root) syncStatus.insertBefore(row.root, here);
    return key;
  }

  function showRate(id, value, disconnected) {
    const figure = byId(id);
    if (!figure) return;
    figure.replaceChildren(document.createTextNode(disconnected ? '—' : formatBytes(value)), uiElement('small', null, '/s'));
  }

  // Redraws the chart at the server time now, first adding the history
  // (which replaces what is drawn) and the sample when given.
  function updateSyncChart(now, sample, history, disconnected = false) {
    if (Array.isArray(history)) syncHistory = history.slice();
    if (sample && (syncHistory.length === 0 || sample.time > syncHistory[syncHistory.length - 1].time)) {
      syncHistory.push(sample);
    }
    while (syncHistory.length > 0 && syncHistory[0].time < now - chartWindowMs) syncHistory.shift();
    const latest = syncHistory.length > 0 ? syncHistory[syncHistory.length - 1] : { upload: 0, download: 0 };
    const ceiling = chartCeiling(syncHistory);
    for (const key of ['upload', 'download']) {
      const line = byId('sync-' + key + '-line');
      if (line) line.setAttribute('d', chartPath(syncHistory, now, key, ceiling));
      showRate('sync-' + key + '-rate', latest[key], disconnected);
    }
    setText(byId('sync-chart-scale'), formatBytes(ceiling) + '/s');
  }

  function dashboardDisconnected() {
    setConnection('error', 'Connection interrupted');
    setText(byId('file-message'), 'Live updates paused. Reconnecting…');
    if (!syncStatus) return;
    setText(byId('sync-message'), 'Cannot reach the server. Reconnecting automatically…');
    updateSyncChart(lastServerTime, undefined, undefined, true);
    for (const row of syncRows.values()) {
      row.phase.textContent = 'Waiting for updates';
      row.action.textContent = 'Connection interrupted';
      row.amount.textContent = '';
      row.bar.hidden = true;
    }
  }

  function setupLiveView() {
    setInterval(watchSilence, watchdogPeriodMs);
    // Leaving closes the socket (a page with an open socket cannot be kept
    // in the back-forward cache); coming back from that cache reconnects.
    window.addEventListener('pagehide', () => {
      leaving = true;
      clearTimeout(reconnectTimer);
      reconnectTimer = null;
      if (liveSocket) liveSocket.close();
    });
    window.addEventListener('pageshow', (event) => {
      if (!event.persisted) return;
      leaving = false;
      connectDashboard();
    });
    connectDashboard();
  }

  // ---- Start ----------------------------------------------------------------

  if (typeof document !== 'undefined') {
    setupCommands();
    setupCopyButtons();
    setupFolderForm();
    setupUploadForm();
    setupLiveView();
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = {
      formatBytes,
      formatTime,
      windowsArgument,
      targetFolderPath,
      curlCommand,
      syncCommand,
      nextChunkSize,
      reconnectDelay,
      chartCeiling,
      chartPath,
    };
  }
})();
