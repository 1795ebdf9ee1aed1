#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a while on a scratch
# copy of its committed corpus; new corpus entries and crash artifacts stay in
# a temporary directory. Usage: fuzz/run.sh [seconds-per-target]
set -euo pipefail

seconds=${1:-6}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kalvorn-fuzz.XXXXXX")
echo "fuzz: scratch directory $work"

# target:max_len; the matchers only care about short values, the client
# needs room for bodies over its 4096-byte limit.
targets=(json:4096 runtime_file:1024 sse:4096 frame:4096 envelope:4096 request_id:4096
         args_matchers:256 quote:1024 http_response:8192 dropped_response:8192 tool_list:4096
         translation:4096 older:4096)

failed=0
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  maxlen=${entry##*:}
  corpus="$work/corpus/$name"
  artifacts="$work/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$name"/* "$corpus"/
  if [ -d fuzz/regressions/"$name" ]; then cp fuzz/regressions/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  log="$work/$name.log"
  status=0
  build/fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $name FAILED after ${runs:-?} executions (exit $status); log $log, artifacts $artifacts"
    grep -m1 -E "property violated|ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error" "$log" || true
  else
    echo "fuzz: $name ok, ${runs:-?} executions in ${seconds}s"
  fi
done
[ "$failed" -eq 0 ] && rm -rf "$work"
exit "$failed"
