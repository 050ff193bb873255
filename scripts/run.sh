#!/usr/bin/env bash
# Installs what is missing, builds the release programs and starts the service in a console
# (orlune-service console): it serves the control pipe until Ctrl-C and then prints its log.
# As root it uses the system's places (/var/lib/orlune, /run/orlune/orlune.sock); otherwise a
# folder of the user's own, which is enough to drive the control pipe but not to bring up a tunnel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
service=build/release/windows/bin/orlune-service
if [[ $(id -u) -ne 0 ]]; then
  home="${XDG_RUNTIME_DIR:-/tmp/orlune-$(id -u)}/orlune"
  mkdir -p "$home"
  export ORLUNE_DATA_DIR="${ORLUNE_DATA_DIR:-$home}" ORLUNE_SOCKET="${ORLUNE_SOCKET:-$home/orlune.sock}"
  export ORLUNE_GROUP="${ORLUNE_GROUP-}"
fi
echo "orlune-service console: control pipe ${ORLUNE_SOCKET:-/run/orlune/orlune.sock}, Ctrl-C to stop"
exec "$service" console
