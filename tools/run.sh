#!/usr/bin/env bash
# Sets up a fresh machine, builds the project, registers the server with the session bus, and
# activates it through the client library to print its version.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

# Registration writes the bus's activation file into $XDG_DATA_HOME/dbus-1/services.
build/server/host/VnConduva --register

# Without a session bus (a plain console, CI) one is started for the run; it reads the same
# service folder, so the bus itself starts the server on the first call.
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  build/tools/vnversion/vnconduva-version
else
  dbus-run-session -- build/tools/vnversion/vnconduva-version
fi
