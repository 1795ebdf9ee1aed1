#!/usr/bin/env bash
# Runs the MCP conformance suite's client scenarios against the SDK's stdio
# client (client.mjs) with `kalvorn mcp` as its server, one after another:
# the reconnection scenario times the bridge's wait closely (50 ms early, 200
# ms late), so nothing runs beside it. Two versions of the suite are pinned:
# the stable one, and the prerelease that brings the 2026-07-28 scenarios.
# Each runs every client scenario it lists, each at the revision it is for,
# and a scenario listed for 2026-07-28 and an earlier one runs at both.
# Usage: run.sh [KALVORN_BIN]; the binary may also come from $KALVORN_BIN.
# Needs `npm ci` here first (scripts/install-deps does it).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-${KALVORN_BIN:-}}"
if [ -z "$bin" ]; then
  echo "usage: $0 KALVORN_BIN (or set KALVORN_BIN)" >&2
  exit 2
fi
if [ ! -x "$bin" ] || [ -d "$bin" ]; then
  echo "$0: not an executable: $bin" >&2
  exit 2
fi
KALVORN_BIN="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
export KALVORN_BIN

# The suite needs a newer Node than the distribution's; a pinned one comes
# with the packages.
node="$here/node_modules/.bin/node"
suites=("$here/node_modules/@modelcontextprotocol/conformance/dist/index.js"
        "$here/node_modules/conformance-next/dist/index.js")
for suite in "${suites[@]}"; do
  if [ ! -x "$node" ] || [ ! -f "$suite" ]; then
    echo "$0: packages missing; run npm ci --prefix $here (scripts/install-deps)" >&2
    exit 2
  fi
done

# The auth/ scenarios are left out: each has the client go through OAuth with
# the suite's authorization server and present the token it got. kalvorn
# takes its one credential, the host's bearer token, from its settings and
# speaks no OAuth, so no client in front of it can pass them.
runs=()  # "suite index|scenario|revision", revision empty for the suite's own choice
for i in "${!suites[@]}"; do
  listing="$("$node" "${suites[$i]}" list --client)"
  while read -r name revisions; do
    [ -z "$name" ] || [[ "$name" == auth/* ]] && continue
    runs+=("$i|$name|")
    if [[ "$revisions" == *2026-07-28* ]] && [ "$revisions" != "[2026-07-28]" ]; then
      runs+=("$i|$name|2026-07-28")
    fi
  done < <(sed -n 's/^  - \([^ ]*\) \(\[.*\]\)$/\1 \2/p' <<<"$listing")
done
if [ ${#runs[@]} -eq 0 ]; then
  echo "$0: the suites listed no client scenarios" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kalvorn-conformance.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The suite passes its command to a shell after splitting it on blanks and
# joining it again, so quoting survives.
client="$(printf '%q %q' "$node" "$here/client.mjs")"

# The suite's own exit status also fails a scenario on a mere warning, and
# cannot tell a crashed client from one: the verdict comes from the checks it
# saved and from the mark the client leaves when it got through.
verdict() {
  "$node" - "$@" <<'EOF'
const fs = require('node:fs');
const [dir, done, status] = process.argv.slice(2);
const found = fs.readdirSync(dir, { withFileTypes: true })
  .filter((e) => e.isDirectory()).map((e) => `${dir}/${e.name}/checks.json`).filter((f) => fs.existsSync(f));
const problems = [];
let checks = [];
if (found.length !== 1) problems.push(`expected one checks.json, found ${found.length}`);
else checks = JSON.parse(fs.readFileSync(found[0], 'utf8'));
const count = (s) => checks.filter((c) => c.status === s).length;
const [ok, bad, warn] = ['SUCCESS', 'FAILURE', 'WARNING'].map(count);
console.log(`  ${ok} passed, ${bad} failed, ${warn} warnings`);
for (const c of checks.filter((c) => c.status === 'FAILURE' || c.status === 'WARNING'))
  console.log(`  ${c.status} ${c.name}: ${c.errorMessage ?? c.description}`);
if (found.length === 1 && ok === 0) problems.push('no check succeeded');
if (bad > 0) problems.push(`${bad} checks failed`);
if (!fs.existsSync(done)) problems.push('the client did not get through (its output follows)');
if (status !== '0' && bad === 0 && warn === 0) problems.push(`the suite exited with status ${status}`);
for (const p of problems) console.log(`  FAILED: ${p}`);
process.exitCode = problems.length ? 1 : 0;
EOF
}

passed=0
failed=0
began=$SECONDS
for run in "${runs[@]}"; do
  IFS='|' read -r i s revision <<<"$run"
  label="$s${revision:+ at $revision}"
  [ "$i" -eq 0 ] || label+=" (prerelease suite)"
  out="$work/$i-${s//\//_}-$revision"
  mkdir -p "$out/results"
  export KALVORN_CONFORMANCE_DONE="$out/done"
  t0=$SECONDS
  status=0
  # The client allows each request 120 s; the suite waits longer for it.
  "$node" "${suites[$i]}" client --command "$client" --scenario "$s" ${revision:+--spec-version "$revision"} \
    --timeout 300000 --output-dir "$out/results" >"$out/log" 2>&1 || status=$?
  echo "$label ($((SECONDS - t0)) s):"
  if verdict "$out/results" "$out/done" "$status"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "--- conformance output for $label"
    cat "$out/log"
    echo "---"
  fi
done

echo "total $((SECONDS - began)) s"
echo "conformance: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
