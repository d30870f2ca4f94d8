#!/usr/bin/env bash
# Profiles the 4 KiB download path (what `http_bench.py small` measures):
# starts the server on a free port with its log in a file, drives it with wrk,
# and ends it by its pid.
#
# Usage: bench/small_profile.sh strace|perf|callgrind [SECONDS]
#   strace     system calls per request (strace -c -f on the server)
#   perf       CPU samples with call graphs (perf record -e cpu-clock), the top
#              inclusive costs of the server's own functions
#   callgrind  user-space instructions per request by function (valgrind),
#              with call counts (allocations per request)
# MOSSDROP_BIN picks the executable; the output stays in a temporary folder.
set -euo pipefail
mode="${1:?usage: $0 strace|perf|callgrind [SECONDS]}"
seconds="${2:-3}"
top=$(cd "$(dirname "$0")/.." && pwd)
bin="${MOSSDROP_BIN:-$top/build/mossdrop}"
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/small-profile-XXXXXX")
mkdir "$work/share"
head -c 4096 /dev/urandom >"$work/share/small.bin"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/download?path=small.bin"

prefix=()
[[ "$mode" == callgrind ]] && prefix=(valgrind --tool=callgrind "--callgrind-out-file=$work/callgrind.out")
"${prefix[@]}" "$bin" -dir "$work/share" -addr "127.0.0.1:$port" 2>"$work/server.log" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; echo "output in $work"' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$url" && break
  sleep 0.2
done

requests() { grep -c "GET  /download" "$work/server.log" || true; }

case "$mode" in
  strace)
    strace -c -f -p "$server" -o "$work/strace.txt" 2>/dev/null &
    tracer=$!
    sleep 1
    before=$(requests)
    wrk -t2 -c64 "-d${seconds}s" "$url" | grep -E "requests in|Requests/sec"
    sleep 0.5
    kill -0 "$server" 2>/dev/null || echo "the server ended when wrk closed its connections"
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" || true
    n=$(( $(requests) - before ))
    echo "requests traced: $n"
    awk -v n="$n" '$NF != "total" && $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && n > 0 {
      printf "%-18s %6.2f per request\n", $NF, $4 / n; total += $4 }
      END { printf "%-18s %6.2f per request\n", "total", total / n }' "$work/strace.txt" | sort -k2 -rn
    ;;
  perf)
    perf record -e cpu-clock -F 1000 --call-graph dwarf,16384 -o "$work/perf.data" -p "$server" \
      -- sleep "$((seconds + 1))" 2>/dev/null &
    recorder=$!
    sleep 0.3
    wrk -t2 -c64 "-d${seconds}s" "$url" | grep -E "requests in|Requests/sec"
    wait "$recorder" || true
    perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' |
      grep -v '^$' | head -8 || true
    perf report -i "$work/perf.data" --children --sort sym --stdio -g none 2>/dev/null |
      grep -E 'mossdrop::|malloc|_int_free|fmt::v9::vformat|__libc_write|sendfile|__libc_sendmsg|fstatat' |
      grep -v inlined | cut -c1-160 | head -30 || true
    ;;
  callgrind)
    before=$(requests)
    wrk -t1 -c4 "-d${seconds}s" "$url" | grep -E "requests in"
    n=$(( $(requests) - before ))
    kill -TERM "$server"  # callgrind writes its profile on the way out
    wait "$server" 2>/dev/null || true
    echo "requests: $n (callgrind figures include start-up)"
    callgrind_annotate --inclusive=yes --auto=no "$work/callgrind.out" 2>/dev/null | grep -E 'mossdrop::|vformat\[|malloc.c:(malloc|free) ' |
      head -25 | cut -c1-160 || true
    # Calls of malloc and free: the sum of the call counts of their callers.
    callgrind_annotate --auto=no --tree=caller "$work/callgrind.out" 2>/dev/null | python3 -c '
import re, sys
n = int(sys.argv[1])
calls, block = {}, []
for line in sys.stdin.read().split("\n") + [""]:
    if line.strip():
        block.append(line)
        continue
    for i, l in enumerate(block):
        m = re.search(r"\*  \S*malloc\.c:(malloc|free) \[", l)
        if m:
            calls[m.group(1)] = sum(int(c.replace(",", "")) for c in
                                    re.findall(r"\(([0-9,]+)x\)", "\n".join(block[:i])))
    block = []
for name, count in sorted(calls.items()):
    print("%s calls per request: %.0f" % (name, count / max(n, 1)))
' "$n"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac
