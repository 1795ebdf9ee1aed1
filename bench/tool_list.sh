#!/usr/bin/env bash
# Instructions the bridge spends per tools/list result relayed (the
# development host's list, 2026-07-28 requests, one at a time): callgrind of
# N lines minus a run of none. With "call", per ordinary message instead (a
# tools/call of the echo tool). With "translated", a 2025 client (initialize,
# notifications/initialized, then N of those calls) against a host that speaks
# only 2026-07-28, so every call is translated, beside the same calls relayed
# (to the host of both eras, and from a 2026-07-28 client to the same host,
# whose answers are longer) and the ratios. KALVORN_BASELINE=path adds a binary to compare against in
# the same run (relaying). With "older", a 2026-07-28 client's calls against a
# host that speaks only the 2025 revisions, so the bridge keeps the session
# and stamps every result, beside the same calls relayed to the host of both
# eras; both counted from the second call on, past the session's set-up.
# Usage: bench/tool_list.sh [lines] [list|call|translated|older]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
mode=${2:-list}
case "$mode" in list | call | translated | older) ;; *) echo "mode: list, call, translated or older" >&2; exit 2 ;; esac
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 2; }
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn kalvorn-devhost >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvorn-toollist.XXXXXX")
hosts=()
cleanup() {
  for h in "${hosts[@]}"; do kill "$h" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
start_host() {  # name, devhost options
  local name=$1
  shift
  build/release/tools/devhost/kalvorn-devhost --no-runtime-file --print-env "$@" >"$work/$name.env" 2>/dev/null &
  hosts+=($!)
  for _ in $(seq 100); do grep -q TOKEN "$work/$name.env" && return; sleep 0.1; done
  echo "the devhost $* did not start" >&2
  exit 1
}
setting() { sed -n "s/^export $2=//p" "$work/$1.env"; }  # host, variable
start_host both
[ "$mode" = translated ] && start_host modern --era 2026
[ "$mode" = older ] && start_host legacy --era 2025
export HOME="$work" KALVORN_MCP_MAX_IN_FLIGHT=1

call() { echo '{"jsonrpc":"2.0","id":'"$1"',"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}}'; }
# The same call as a 2026-07-28 client writes it, with what the bridge adds
# when it translates.
modern_call() {
  echo '{"jsonrpc":"2.0","id":'"$1"',"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1.0"},"io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}}}}'
}
lines() {  # kind, count
  if [ "$1" = translated ]; then
    echo '{"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},"clientInfo":{"name":"bench","version":"1.0"}}}'
    echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  fi
  for i in $(seq 1 "$2"); do
    if [ "$1" = list ]; then
      echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}'
    elif [ "$1" = modern ]; then
      modern_call "$i"
    else
      call "$i"
    fi
  done
}
run() {  # binary, kind, count, host; prints the instructions, leaves the output in $work/out
  lines "$2" "$3" |
    KALVORN_API_PORT=$(setting "$4" KALVORN_API_PORT) KALVORN_API_TOKEN=$(setting "$4" KALVORN_API_TOKEN) \
      valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$1" mcp >"$work/out" 2>/dev/null
  sed -n 's/^summary: //p' "$work/cg"
}
per=0  # the last figure measured
base=0  # calls in the run subtracted: one leaves the session's set-up out
[ "$mode" = older ] && base=1
measure() {  # label, binary, kind, host
  local none some bytes
  none=$(run "$2" "$3" "$base" "$4")
  bytes=$(wc -c <"$work/out")
  some=$(run "$2" "$3" $((n + base)) "$4")
  bytes=$(($(wc -c <"$work/out") - bytes))
  per=$(((some - none) / n))
  echo "$1: $per instructions per $([ "$3" = list ] && echo tools/list || echo tools/call) ($((bytes / n)) bytes relayed each)"
}
if [ "$mode" = translated ]; then
  measure "this build, relayed" build/release/kalvorn call both
  relayed=$per
  measure "this build, relayed from a 2026-07-28 client to the same host" build/release/kalvorn modern modern
  same=$per
  measure "this build, translated" build/release/kalvorn translated modern
  awk -v t="$per" -v r="$relayed" 'BEGIN { printf "translated/relayed: %.3fx (target: at most 1.3x)\n", t / r }'
  awk -v t="$per" -v r="$same" 'BEGIN { printf "translated/the same call relayed to the same host: %.3fx\n", t / r }'
  [ -n "${KALVORN_BASELINE:-}" ] && measure "baseline, relayed" "$KALVORN_BASELINE" call both
elif [ "$mode" = older ]; then
  measure "this build, relayed from a 2026-07-28 client to the host of both eras" build/release/kalvorn modern both
  relayed=$per
  measure "this build, translated for a host of the 2025 revisions" build/release/kalvorn modern legacy
  awk -v t="$per" -v r="$relayed" 'BEGIN { printf "translated/relayed: %.3fx (target: at most 1.3x)\n", t / r }'
  [ -n "${KALVORN_BASELINE:-}" ] && measure "baseline, relayed" "$KALVORN_BASELINE" modern both
else
  measure "this build" build/release/kalvorn "$mode" both
  mine=$per
  if [ -n "${KALVORN_BASELINE:-}" ]; then
    measure "baseline" "$KALVORN_BASELINE" "$mode" both
    awk -v m="$mine" -v b="$per" 'BEGIN { printf "this build/baseline: %.4fx\n", m / b }'
  fi
fi
exit 0
