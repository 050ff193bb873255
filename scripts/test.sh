#!/usr/bin/env bash
# Installs what is missing, checks the formatting and clang-tidy's findings, builds everything
# with the sanitizers, runs the fuzz targets briefly, then every test, then the thread-sanitizer
# run. Extra arguments go to ctest (for example: -L proto); ORLUNE_SKIP_FUZZ=1, ORLUNE_SKIP_TIDY=1
# and ORLUNE_SKIP_TSAN=1 leave those steps out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-format.sh
if [[ "${ORLUNE_SKIP_TIDY:-0}" != 1 ]]; then
  bash scripts/tidy.sh
fi

jobs=${ORLUNE_JOBS:-$(nproc)}  # build and test parallelism
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

if [[ "${ORLUNE_SKIP_FUZZ:-0}" != 1 ]]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash scripts/fuzz-smoke.sh build/fuzz "${ORLUNE_FUZZ_SECONDS:-10}"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@"

if [[ "${ORLUNE_SKIP_TSAN:-0}" != 1 ]]; then
  bash scripts/tsan.sh "$@"
fi
