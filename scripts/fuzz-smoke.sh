#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds, several at a time.
# Fails when any of them finds a crash or a sanitizer report.
set -euo pipefail
build=${1:?fuzz build folder}
seconds=${2:-10}
list="$build/fuzz-targets.txt"
[[ -s "$list" ]] || { echo "fuzz: no targets"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
while read -r target; do
  [[ -n "$target" ]] || continue
  (
    corpus="$out/$target.corpus"; mkdir -p "$corpus"
    seeds="fuzz/corpus/$target"
    args=("$corpus"); [[ -d "$seeds" ]] && args+=("$seeds")
    if "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
         -artifact_prefix="$out/$target-" "${args[@]}" >"$out/$target.log" 2>&1; then
      echo "fuzz: $target ok"
    else
      echo "fuzz: $target FAILED"; tail -40 "$out/$target.log"; exit 1
    fi
  ) &
  # keep at most nproc/2 fuzzers running
  while (( $(jobs -rp | wc -l) >= $(( $(nproc) / 2 )) )); do wait -n || failed=1; done
done <"$list"
while (( $(jobs -rp | wc -l) > 0 )); do wait -n || failed=1; done
exit $failed
