#!/usr/bin/env bash
# kalvorn beside what users would run instead, measured in one run: the hook
# against a static no-op, curl and a Node.js one-liner; the MCP bridge against
# the npm bridges and a direct keep-alive client, in front of the development
# host and of a stateless SDK server; the in-process hot paths against a JSON
# library. Writes docs/benchmarks.md and docs/benchmarks.png and prints the
# tables. Usage: bench/compare.sh; KALVORN_BASELINE=path adds that binary
# beside this one in bridge_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# What it builds with and compares against, from Debian's packages and the
# pinned npm packages.
scripts/install-deps
missing=()
for p in gnuplot-nox curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
stamp=bench/npm/node_modules/.package-lock.json
if [ ! -e "$stamp" ] || [ bench/npm/package-lock.json -nt "$stamp" ]; then
  npm ci --prefix bench/npm --no-audit --no-fund
fi

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn kalvorn-devhost spawn_bench micro_bench bridge_bench
bin=build/release

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits up to 10 s for a line matching $2 in file $1 and prints its last field.
await_field() {
  for _ in $(seq 100); do
    if grep -q "$2" "$1" 2>/dev/null; then
      grep -m1 "$2" "$1" | sed 's/.*[= ]//'
      return 0
    fi
    sleep 0.1
  done
  echo "compare.sh: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$bin/tools/devhost/kalvorn-devhost" --no-runtime-file --print-env --token "$token" >"$tmp/devhost.out" 2>"$tmp/devhost.err" &
pids+=($!)
BENCH_TOKEN=$token node bench/sdk_server.mjs >"$tmp/sdk.out" 2>"$tmp/sdk.err" &
pids+=($!)
dev_port=$(await_field "$tmp/devhost.out" '^export KALVORN_API_PORT=')
sdk_port=$(await_field "$tmp/sdk.out" '^port ')

echo "== hook start to exit" >&2
printf 'int main(void){return 0;}\n' >"$tmp/noop.c"
cc -O2 -static -o "$tmp/noop" "$tmp/noop.c"
printf '{"session_id":"abc","hook_event_name":"PreToolUse","tool_name":"Bash"}' >"$tmp/payload.json"
hook_runs=300
node_post='const c=[];process.stdin.on("data",d=>c.push(d)).on("end",()=>{const r=require("http").request({host:"127.0.0.1",port:process.env.KALVORN_API_PORT,path:"/agent/event",method:"POST",headers:{"Content-Type":"application/json",Authorization:"Bearer "+process.env.KALVORN_API_TOKEN}},s=>s.resume());r.on("error",()=>{});r.end(Buffer.concat(c))})'
{
  echo "runs: $hook_runs"
  KALVORN_API_PORT=$dev_port KALVORN_API_TOKEN=$token HOME=$tmp "$bin/spawn_bench" "$hook_runs" "$tmp/payload.json" \
    -- "static no-op" "$tmp/noop" \
    -- "kalvorn hook" "$bin/kalvorn" hook --agent bench --event PreToolUse \
    -- "curl POST" curl -s -o /dev/null --max-time 1 -H "Content-Type: application/json" \
       -H "Authorization: Bearer $token" --data-binary @- "http://127.0.0.1:$dev_port/agent/event" \
    -- "node one-liner" node -e "$node_post"
} >"$tmp/hook.txt"
KALVORN_API_PORT=$dev_port KALVORN_API_TOKEN=$token HOME=$tmp "$bin/spawn_bench" 500 /dev/null \
  -- "static no-op" "$tmp/noop" \
  -- "kalvorn hook" "$bin/kalvorn" hook --agent bench --event PreToolUse >"$tmp/hook_empty.txt"

echo "== in-process hot paths" >&2
"$bin/micro_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$tmp/micro.json" --benchmark_out_format=json >/dev/null

echo "== bridge against the C++ floor" >&2
"$bin/tests/bridge_bench" "$bin/kalvorn" 10000 ${KALVORN_BASELINE:+"$KALVORN_BASELINE"} >"$tmp/bridge.txt"
baseline=""
if [ -n "${KALVORN_BASELINE:-}" ]; then
  # Which build it is, when it sits in a git checkout.
  baseline=$(git -C "$(dirname "$KALVORN_BASELINE")" log -1 --format='built from commit %h' 2>/dev/null || basename "$KALVORN_BASELINE")
fi

echo "== MCP bridges" >&2
node bench/mcp_bench.mjs --kalvorn "$root/$bin/kalvorn" --npm bench/npm --token "$token" \
  --upstream "devhost=$dev_port" --upstream "sdk=$sdk_port" --out "$tmp/mcp.json"

node bench/report.mjs --hook "$tmp/hook.txt" --hook-empty "$tmp/hook_empty.txt" --micro "$tmp/micro.json" \
  --mcp "$tmp/mcp.json" --bridge "$tmp/bridge.txt" --build-dir "$bin" --load-before "$load_before" \
  --md docs/benchmarks.md --plot-data "$tmp/plot.dat" --png benchmarks.png --baseline "$baseline"
gnuplot -e "data='$tmp/plot.dat'; out='docs/benchmarks.png'" bench/plot.gp
echo "wrote docs/benchmarks.md and docs/benchmarks.png" >&2
