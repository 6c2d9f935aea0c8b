#!/usr/bin/env bash
# Builds the vnbeacon condition fuzzer with clang's libFuzzer (ASan + UBSan) and runs it.
#   tools/fuzz-beacon.sh [seconds] [build folder]     (default: 60 s, /tmp/fuzz-beacon)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=${2:-/tmp/fuzz-beacon}
mkdir -p "$out/corpus"
cp -n tests/fuzz/corpus/condition/* "$out/corpus/" 2>/dev/null || true

sources=(
  tests/fuzz/VnConditionFuzz.cpp
  beacon/xml/*.cpp
  beacon/*.cpp
)
# What vn_platform_shared builds: vnbeacon loads no plugins (the plugin folder's lookup needs the
# build's install layout), and the log and the bus protocol are other targets of that folder.
for f in platform/*.cpp; do
  case "$f" in
    platform/VnPluginFolder.cpp | platform/VnLog.cpp | platform/VnDBusProtocol.cpp) ;;
    *) sources+=("$f") ;;
  esac
done
# shellcheck disable=SC2046
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. $(pkg-config --cflags libxml-2.0) "${sources[@]}" $(pkg-config --libs libxml-2.0) \
  -o "$out/condition-fuzzer"

"$out/condition-fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  "$out/corpus"
