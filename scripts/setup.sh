#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Safe to run again:
# packages already present are left alone and nothing is downloaded twice.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev lld
  clang-format-14 clang-tidy-14
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libnghttp2-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libidn2-dev libmnl-dev libcli11-dev libc-ares-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ca-certificates
  # desktop application
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev librsvg2-dev libcairo2-dev
  libnotify-dev libqrencode-dev libbrotli-dev zlib1g-dev
  # the service: who has a local session (sd-login)
  libsystemd-dev
  # test peers and tools
  iproute2 iptables curl socat iperf3 dnsutils python3 python3-dissononce minisign
  nodejs chromium xvfb xauth dbus dbus-x11 procps
  # the desktop session the app meets in tests: an indicator host (python), a notification
  # server, a clipboard owner and a window lister
  python3-dbus python3-gi notification-daemon xclip xdotool
  # the Debian package: icons drawn at build time, its checks
  librsvg2-bin desktop-file-utils lintian file
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node's own packages bring npm; Debian's npm would conflict with them.
if ! command -v npm >/dev/null; then missing+=(npm); fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Boost 1.74's development headers would shadow 1.81's.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: libboost-dev (1.74) is installed beside 1.81; remove it" >&2
  exit 1
fi

# Front-end test packages (node's test runner needs nothing; the browser tests use playwright-core).
if [[ -f ui/package.json ]]; then
  if [[ ! -d ui/node_modules || ui/package-lock.json -nt ui/node_modules ]]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
