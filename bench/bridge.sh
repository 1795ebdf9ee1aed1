#!/usr/bin/env bash
# Round trip per message through the bridge beside a direct client, the
# bridge's peak memory, and its live-stream figures.
# Usage: bench/bridge.sh [messages]; KALVORN_BASELINE=path adds a binary to
# compare against in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn bridge_bench >/dev/null
build/release/tests/bridge_bench build/release/kalvorn "${1:-10000}" ${KALVORN_BASELINE:+"$KALVORN_BASELINE"}
