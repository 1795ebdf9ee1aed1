#!/usr/bin/env bash
# Start-to-exit time of `kalvorn hook` posting a small payload to a live local
# host, beside a static no-op binary and a curl command posting the same body.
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
cc -O2 -static -o "$tmp/noop" "$tmp/noop.c"
printf '{"session_id":"abc","hook_event_name":"PreToolUse","tool_name":"Bash"}' > "$tmp/payload.json"
export KALVORN_API_PORT=$port KALVORN_API_TOKEN=bench-token HOME=$tmp
build/release/spawn_bench "$runs" "$tmp/payload.json" \
  -- "static no-op" "$tmp/noop" \
  -- "kalvorn hook" build/release/kalvorn hook --agent bench --event PreToolUse \
  ${KALVORN_BASELINE:+-- "baseline hook" "$KALVORN_BASELINE" hook --agent bench --event PreToolUse} \
  -- "curl POST" curl -s -o /dev/null --max-time 1 -H "Content-Type: application/json" \
     -H "Authorization: Bearer bench-token" --data-binary @- "http://127.0.0.1:$port/agent/event"
