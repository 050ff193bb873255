#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, runs the fuzz targets
# briefly and then every test. Extra arguments go to ctest (for example: -L proto).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=${ORLUNE_JOBS:-$(nproc)}  # build and test parallelism
# No build type: the sanitizer options choose optimisation and (small) debug info themselves.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE= -DORLUNE_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"

if [[ "${ORLUNE_SKIP_FUZZ:-0}" != 1 ]]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORLUNE_FUZZ=ON -DORLUNE_TESTS=OFF -DORLUNE_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzz_all
  bash scripts/fuzz-smoke.sh build/fuzz "${ORLUNE_FUZZ_SECONDS:-10}"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/test --output-on-failure -j "$jobs" "$@"
