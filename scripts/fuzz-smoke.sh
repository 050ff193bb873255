#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (default: the "fuzz" preset's, build/fuzz) for a few
# seconds each (default 10), several at a time.
# Fails when any of them finds a crash or a sanitizer report, or cannot be run at all.
# Inputs that crashed are kept in <build>/fuzz-artifacts/ for reproduction.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/fuzz}" && pwd)
seconds=${2:-10}
list="$build/fuzz-targets.txt"
[[ -s "$list" ]] || { echo "fuzz: no targets"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# A sanitizer report must end the run even where a check was built recoverable.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

slots=$(( $(nproc) / 2 )); (( slots >= 1 )) || slots=1
while read -r target; do
  [[ -n "$target" ]] || continue
  (
    corpus="$out/$target.corpus"; mkdir -p "$corpus"
    seeds="$root/fuzz/corpus/$target"
    args=("$corpus"); [[ -d "$seeds" ]] && args+=("$seeds")
    if "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
         -artifact_prefix="$artifacts/$target-" "${args[@]}" >"$out/$target.log" 2>&1; then
      echo "fuzz: $target ok"
    else
      # Each job leaves its verdict in a file: a status collected with `wait -n` can be lost when a
      # job ends before the loop looks at it.
      touch "$out/$target.failed"
      echo "fuzz: $target FAILED"; tail -40 "$out/$target.log"
    fi
  ) &
  while (( $(jobs -rp | wc -l) >= slots )); do wait -n || true; done
done <"$list"
wait
if compgen -G "$out/*.failed" >/dev/null; then
  echo "fuzz: failed:" $(basename -s .failed "$out"/*.failed)
  exit 1
fi
