#!/usr/bin/env bash
# The figures a client meets, through the bus against the real server process, each beside its
# peer measured in the same run (docs/bench.md):   tools/bench.sh
# VN_BENCH_ROUNDS sets the number of rounds (default 5); a run takes about two minutes on two
# cores. Everything it starts listens on 127.0.0.1 and is stopped at its end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=ON
cmake --build build -j "$(nproc)" --target VnConduva vnfetch bench_bus bench_calls
# The whole run is bounded; each step inside it is bounded too.
timeout --kill-after=30 900 build/bench/e2e/bench_bus
# What each call of the 1 KiB GET costs, beside the bus's own round trips (VN_BENCH_CALLS, 500).
echo
exec timeout --kill-after=30 300 build/bench/e2e/bench_calls
