#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # style and static checks (.clang-format, .clang-tidy; tools/clang-tidy.sh)
  clang-format clang-tidy
  # libraries the deliverables link or load
  libglib2.0-dev libcurl4-openssl-dev libxml2-dev libsecret-1-dev libsodium-dev
  qt6-base-dev libasio-dev libmozjs-102-dev libidn2-dev libkrb5-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libpacparser-dev tzdata chromium
  dbus dbus-bin dbus-daemon dbus-x11 gnome-keyring libglib2.0-bin
  python3 python3-dbusmock python3-dbus python3-gi
  nginx-light squid apache2-utils tinyproxy openssl curl wrk socat
  krb5-kdc krb5-admin-server krb5-user
  binutils-mingw-w64-x86-64 xvfb xauth libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Services installed above must not run system-wide; tests start their own instances.
for svc in nginx squid tinyproxy krb5-kdc krb5-admin-server; do
  command -v systemctl >/dev/null && systemctl stop "$svc" 2>/dev/null || true
  command -v service >/dev/null && service "$svc" stop >/dev/null 2>&1 || true
done
exit 0
