#!/bin/sh
# Builds and runs the scan benchmark, then measures OpenSSL's own SHA-256
# speed on 1 MiB blocks in the same run, so the hashing figure can be read
# against what the library can do on this machine.
#
# Usage: bench/scan_bench.sh [build-dir] [scan_bench arguments...]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
[ $# -gt 0 ] && shift

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" scan_bench >/dev/null

out=$("$build/scan_bench" "$@")
echo "$out"

# "sha256   1463781.37k" is thousands of bytes per second.
ref=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null | awk '/^sha256/ {sub("k$", "", $2); print $2}')
echo "openssl speed -evp sha256, 1 MiB blocks: $(echo "$ref" | awk '{printf "%.1f", $1 / 1000}') MB/s"

scan=$(echo "$out" | awk '/^large files/ {for (i = 1; i <= NF; i++) if ($i == "MB/s") print $(i - 1)}')
echo "$scan $ref" | awk '{printf "large-file hashing at %.1f%% of openssl\n", 100 * $1 / ($2 / 1000)}'
