#!/usr/bin/env bash
# Installs what is missing, builds the release programs and starts the service in a console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [[ -x build/release/windows/bin/orlune-service ]]; then
  exec build/release/windows/bin/orlune-service console
fi
echo "built: $(find build/release -maxdepth 3 -type f -name '*.a' | wc -l) libraries; no program to start yet"
