#!/usr/bin/env bash
# Builds the Debian packages (vnconduva, vnconduva-dev) into build-deb/ and checks their content
# the way tests/install checks an installation: unpacked, run only from there.
#   tools/package.sh            then: sudo apt install ./build-deb/vnconduva_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build build-deb -j "$(nproc)"
(cd build-deb && cpack -G DEB)

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for deb in build-deb/vnconduva*.deb; do
  echo "== $deb"
  dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Depends|Recommends):'
  dpkg-deb -x "$deb" "$unpacked"
done
/usr/bin/python3 tests/install/test_install.py --root "$unpacked" --prefix /usr
