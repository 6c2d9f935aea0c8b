#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the sources of the server, the client library
# and the platform layer, with the compile commands of a configured build folder. Any finding
# fails the run.
#   tools/clang-tidy.sh BUILD_DIR          every source
#   tools/clang-tidy.sh BUILD_DIR BASE     the sources changed since the commit BASE, and those
#                                          that include a changed header (VN_TIDY_BASE gives BASE too)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: tools/clang-tidy.sh BUILD_DIR [BASE]}
base=${2:-${VN_TIDY_BASE:-}}
scope=(server client platform)

if [ -n "$base" ]; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- "${scope[@]}" | grep -E '\.(cpp|h)$' || true)
  candidates=()
  for path in "${changed[@]}"; do
    case "$path" in
      *.cpp) candidates+=("$path") ;;
      *.h) mapfile -t -O "${#candidates[@]}" candidates < <(git grep -l -F "#include \"$path\"" -- "${scope[@]/%//*.cpp}" || true) ;;
    esac
  done
else
  mapfile -t candidates < <(git ls-files -- "${scope[@]/%//*.cpp}")
fi

# Only what this build compiles (the dialogs need Qt, the script engine SpiderMonkey).
files=()
for path in $(printf '%s\n' "${candidates[@]}" | sort -u); do
  grep -q -F "\"file\": \"$PWD/$path\"" "$build/compile_commands.json" && files+=("$path")
done
echo "clang-tidy: ${#files[@]} sources"
((${#files[@]})) || exit 0

# The build's flags are GCC's: -Werror must not turn clang's own warnings into errors here.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option \
  2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
