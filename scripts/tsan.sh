#!/usr/bin/env bash
# Builds the tests of the code that shares state across threads (runtime, multiplexer, stack,
# engine, and the engine's end-to-end tests) with ThreadSanitizer and runs them. A race report
# fails the test it happens in. Extra arguments go to ctest (for example: -L rivlet).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ORLUNE_JOBS:-$(nproc)}
cmake --preset tsan >/dev/null
# The end-to-end tests start the real service program.
cmake --build build/tsan -j "$jobs" --target orlune_tests orlune-service

# ThreadSanitizer's runtime keeps its shadow memory at fixed addresses, which a kernel that
# randomises mmap with more than 28 bits can place a library on ("unexpected memory mapping").
# There the tests run without address randomisation, or (where that is not permitted, as in some
# containers) with 28 bits for the duration of the run.
run=()
bits=$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 0)
if ((bits > 28)); then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  elif [[ $(id -u) -eq 0 ]]; then
    echo "tsan: vm.mmap_rnd_bits lowered from $bits to 28 for this run"
    sysctl -qw vm.mmap_rnd_bits=28
    trap 'sysctl -qw vm.mmap_rnd_bits='"$bits" EXIT
  else
    echo "tsan: vm.mmap_rnd_bits is $bits; run as root or lower it to 28" >&2
    exit 1
  fi
fi

# Every report is printed (not only the first), and the test then fails with status 66.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp}"
# The front-end's tests (label ui) have no C++ in them, and the package's test packs a full
# product build (this build holds only the programs the threaded tests need).
"${run[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" --label-exclude '^(ui|package)$' "$@"
