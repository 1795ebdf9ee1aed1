#!/usr/bin/env bash
# Round trip per message through the bridge beside a direct client, and the
# bridge's peak memory. Usage: bench/bridge.sh [messages]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kalvorn bridge_bench >/dev/null
build/release/tests/bridge_bench build/release/kalvorn "${1:-10000}"
