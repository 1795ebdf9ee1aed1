#!/usr/bin/env bash
# Start-to-exit time of `kalvorn hook` posting a small payload to a live local
# host, paired run by run with the floor (bench/hook_floor.c: a static C
# program that only reads the payload, connects, posts the same request and
# reads the answer), a static no-op binary and a curl command posting the
# same body. Beside the times: minor page faults (median) and the
# instructions of one run under callgrind.
# Usage: bench/hook.sh [runs]
# With KALVORN_BASELINE=path/to/kalvorn, that binary (say, the previous
# commit's release build) runs beside this one.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn spawn_bench kalvorn_test_host >/dev/null
tmp=$(mktemp -d)
build/release/tests/kalvorn_test_host > "$tmp/port" &
host_pid=$!
trap 'kill $host_pid 2>/dev/null; wait $host_pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port")
printf 'int main(void){return 0;}\n' > "$tmp/noop.c"
cc -O2 -static -o "$tmp/noop.out" "$tmp/noop.c"
cc -O2 -static -o "$tmp/floor.out" bench/hook_floor.c
# Every program runs from a copy: a file the linker has just written sits in
# the page cache in small pieces, and starting it takes more page faults
# (about 5 for kalvorn, 60 us here) than the same bytes copied, or installed.
cp "$tmp/noop.out" "$tmp/noop"
cp "$tmp/floor.out" "$tmp/floor"
cp build/release/kalvorn "$tmp/kalvorn"
[ -n "${KALVORN_BASELINE:-}" ] && cp "$KALVORN_BASELINE" "$tmp/baseline"
printf '{"session_id":"abc","hook_event_name":"PreToolUse","tool_name":"Bash"}' > "$tmp/payload.json"
export KALVORN_API_PORT=$port KALVORN_API_TOKEN=bench-token HOME=$tmp
counts=--counts
command -v valgrind >/dev/null || { counts=; echo "valgrind not found: no instruction or fault columns" >&2; }
build/release/spawn_bench $counts "$runs" "$tmp/payload.json" \
  -- "C floor" "$tmp/floor" bench PreToolUse \
  -- "kalvorn hook" "$tmp/kalvorn" hook --agent bench --event PreToolUse \
  ${KALVORN_BASELINE:+-- "baseline hook" "$tmp/baseline" hook --agent bench --event PreToolUse} \
  -- "static no-op" "$tmp/noop" \
  -- "curl POST" curl -s -o /dev/null --max-time 1 -H "Content-Type: application/json" \
     -H "Authorization: Bearer bench-token" --data-binary @- "http://127.0.0.1:$port/agent/event"
# The scripted host keeps a thread per connection it has served; one that
# gave out mid-run would have made every hook after it fail fast.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "Authorization: Bearer bench-token" \
  --data-binary @"$tmp/payload.json" "http://127.0.0.1:$port/agent/event" || true)
[ "$code" = 200 ] || { echo "the host stopped answering during the run: these figures are void" >&2; exit 1; }
