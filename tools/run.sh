#!/usr/bin/env bash
# The main job. Sets up a fresh machine, builds the project, registers the server with the
# session bus, activates it through the client library, prints its version and fetches a URL
# through it:   tools/run.sh [URL]
# Without a URL a small origin on 127.0.0.1 is started for the run and fetched from.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--on-bus" ]; then
  # Only what building and running need; the tests' servers and tools come with tools/test.sh.
  bash tools/install-deps.sh --run
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF
  cmake --build build -j "$(nproc)"
  # Registration writes the bus's activation file into $XDG_DATA_HOME/dbus-1/services.
  build/server/host/VnConduva --register
  # Without a session bus (a plain console, CI) one is started for the run; it reads the same
  # service folder, so the bus itself starts the server on the first call.
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    exec "$0" --on-bus "$@"
  fi
  exec dbus-run-session -- "$0" --on-bus "$@"
fi
shift

echo "VnConduva version: $(build/tools/vnversion/vnconduva-version)"

url=${1:-}
if [ -z "$url" ]; then
  origin=$(mktemp -d)
  trap 'kill "$origin_pid" 2>/dev/null || true; rm -rf "$origin"' EXIT
  echo "Hello through VnConduva." > "$origin/hello.txt"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$origin" >/dev/null 2>&1 &
  origin_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  url="http://127.0.0.1:$port/hello.txt"
fi
echo "Fetching $url through the server:"
build/tools/vnfetch/vnfetch --include "$url"
