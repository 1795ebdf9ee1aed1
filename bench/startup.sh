#!/usr/bin/env bash
# Start-to-exit time of kalvorn beside a static no-op binary, in one run.
# Usage: bench/startup.sh [runs]   (builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-500}
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'int main(void){return 0;}\n' > "$tmp/noop.c"
cc -O2 -static -o "$tmp/noop" "$tmp/noop.c"
bin=build/release/kalvorn
hyperfine -N --warmup 50 --runs "$runs" --export-json "$tmp/r.json" \
  -n noop "$tmp/noop" -n "kalvorn unknown" "$bin unknown" -n "kalvorn hook (no agent)" "$bin hook" >/dev/null
python3 - "$tmp/r.json" <<'PY'
import json, sys
rs = json.load(open(sys.argv[1]))["results"]
floor = rs[0]["median"]
print(f"{'command':28} {'median ms':>10} {'x noop':>8}")
for r in rs:
    print(f"{r['command']:28} {r['median']*1e3:10.3f} {r['median']/floor:8.2f}")
PY
