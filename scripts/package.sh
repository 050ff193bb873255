#!/usr/bin/env bash
# Builds the Debian package from a release build: build/release/orlune_<version>_<arch>.deb, then
# runs lintian on it. Extra arguments go to the configure step (for example -DORLUNE_UPDATE_PUBKEY=...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${ORLUNE_JOBS:-$(nproc)}
# Debian's hardening flags (fortified functions, stack protector, read-only relocations); CMake
# reads CFLAGS, CXXFLAGS and LDFLAGS, not CPPFLAGS. Debug info would only be stripped again.
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DORLUNE_TESTS=OFF -DORLUNE_BENCH=OFF "$@" >/dev/null
cmake --build build/release -j "$jobs" --target package

deb=$(ls -t build/release/orlune_*.deb | head -n 1)
echo "package: $deb"
# Errors fail the build; warnings and notes are shown.
lintian --fail-on error "$deb" || {
  echo "package: lintian reports errors" >&2
  exit 1
}
