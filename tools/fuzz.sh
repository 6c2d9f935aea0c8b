#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers on) and runs
# each for a bounded time. A finding leaves its input in the output folder and fails the script.
#   VN_FUZZ_SECONDS  time per target (default 30)
#   VN_FUZZ_DIR      build and corpus folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VN_FUZZ_SECONDS:-30}
out=${VN_FUZZ_DIR:-build-fuzz}
mkdir -p "$out"

flags=(-std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -Wall -Wextra)
build() {
  local name=$1; shift
  echo "building $name"
  clang++ "${flags[@]}" "$@" -o "$out/$name"
}

build fuzz_ini tests/fuzz/VnIniFuzz.cpp platform/VnIniDocument.cpp platform/VnText.cpp
build fuzz_reg tests/fuzz/VnRegFuzz.cpp platform/VnRegDocument.cpp platform/VnRegistry.cpp platform/VnText.cpp \
  platform/VnFileSystem.cpp platform/VnSpecialFolders.cpp
build fuzz_pe_version tests/fuzz/VnPeVersionFuzz.cpp platform/VnFileVersion.cpp platform/VnFileSystem.cpp

# A real PE image with a version resource seeds the PE fuzzer when the mingw binutils are there.
mkdir -p "$out/seed-pe"
if command -v x86_64-w64-mingw32-windres >/dev/null && command -v x86_64-w64-mingw32-ld >/dev/null; then
  printf '1 VERSIONINFO\nFILEVERSION 1,2,3,4\nPRODUCTVERSION 5,6,7,8\nBEGIN\nEND\n' > "$out/seed-pe/v.rc"
  (cd "$out/seed-pe" && x86_64-w64-mingw32-windres --preprocessor=cat v.rc -O coff -o v.o \
     && x86_64-w64-mingw32-ld --dll -e 0 -o v.dll v.o && rm -f v.rc v.o)
fi

run() {
  local name=$1 seeds=$2
  local corpus="$out/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$corpus" "$seeds"
}

run fuzz_ini tests/fuzz/corpus/ini
run fuzz_reg tests/fuzz/corpus/reg
run fuzz_pe_version "$out/seed-pe"
