#!/usr/bin/env bash
# Runs the page script's tests: its pure functions under Node, then the page
# in Debian's headless Chromium against the real executable.
#   MOSSDROP_BIN      the executable (default: build/mossdrop of this tree)
#   MOSSDROP_CHROMIUM the browser (default: /usr/bin/chromium)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export MOSSDROP_BIN="${MOSSDROP_BIN:-$top/build/mossdrop}"
export MOSSDROP_CHROMIUM="${MOSSDROP_CHROMIUM:-/usr/bin/chromium}"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/setup --tests installs it)" >&2; exit 1; }
done
[[ -x "$MOSSDROP_CHROMIUM" ]] || { echo "no browser at $MOSSDROP_CHROMIUM (tools/setup --tests installs chromium)" >&2; exit 1; }
[[ -x "$MOSSDROP_BIN" ]] || { echo "no executable at $MOSSDROP_BIN; build it first" >&2; exit 1; }

cd "$here"
if [[ ! -d node_modules/playwright-core ]]; then
  # The lock file pins playwright-core, which brings no browser of its own.
  npm ci --no-audit --no-fund --loglevel=error
fi

node --test unit.test.js
# One browser test file at a time: each starts its own server and browser.
node --test --test-concurrency=1 page.test.js upload.test.js live.test.js
