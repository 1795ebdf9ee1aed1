#!/usr/bin/env bash
# Instructions the bridge spends per tools/list result relayed (the
# development host's list, 2026-07-28 requests, one at a time): callgrind of
# N lines minus a run of none. With "call", per ordinary message instead (a
# tools/call of the echo tool). KALVORN_BASELINE=path adds a binary to
# compare against in the same run. Usage: bench/tool_list.sh [lines] [list|call]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
mode=${2:-list}
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 2; }
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn kalvorn-devhost >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvorn-toollist.XXXXXX")
host=""
cleanup() {
  [ -n "$host" ] && kill "$host" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
build/release/tools/devhost/kalvorn-devhost --no-runtime-file --print-env >"$work/env" 2>/dev/null &
host=$!
for _ in $(seq 100); do grep -q TOKEN "$work/env" && break; sleep 0.1; done
# shellcheck disable=SC1091
. "$work/env"
export KALVORN_API_PORT KALVORN_API_TOKEN HOME="$work" KALVORN_MCP_MAX_IN_FLIGHT=1

lines() {
  for i in $(seq 1 "$1"); do
    if [ "$mode" = call ]; then
      echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}}'
    else
      echo '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}'
    fi
  done
}
instructions() {  # binary, lines
  lines "$2" | valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$1" mcp >"$work/out" 2>/dev/null
  sed -n 's/^summary: //p' "$work/cg"
}
measure() {  # label, binary
  local none some
  none=$(instructions "$2" 0)
  some=$(instructions "$2" "$n")
  echo "$1: $(( (some - none) / n )) instructions per $([ "$mode" = call ] && echo tools/call || echo tools/list) ($(( $(wc -c <"$work/out") / n )) bytes relayed each)"
}
measure "this build" build/release/kalvorn
[ -n "${KALVORN_BASELINE:-}" ] && measure "baseline" "$KALVORN_BASELINE"
exit 0
