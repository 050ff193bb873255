#!/usr/bin/env bash
# Runs clang-tidy (14, with the repo's .clang-tidy) over the project's own sources, several at a
# time, and fails on any finding. It needs only a configured build (the "tidy" preset: clang's
# compile commands); nothing is compiled. Arguments: the files to check instead of every one.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-14 || true)
[[ -n "$tidy" ]] || { echo "tidy: clang-tidy-14 is not installed" >&2; exit 1; }
jobs=${ORLUNE_JOBS:-$(nproc)}
cmake --preset tidy >/dev/null

# The tracked sources that the build compiles (the fuzz targets are not in this build).
mapfile -t files < <(python3 - "$PWD" "$@" <<'PY'
import json, subprocess, sys, os
root, wanted = sys.argv[1], sys.argv[2:]
compiled = {e["file"] for e in json.load(open(os.path.join(root, "build/tidy/compile_commands.json")))}
if not wanted:
    wanted = subprocess.run(["git", "ls-files", "--", "*.cpp"], capture_output=True, text=True,
                            check=True).stdout.split()
for name in wanted:
    path = os.path.abspath(name)
    if path in compiled:
        print(path)
PY
)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export tidy out
# One report file a source, written whole, so that parallel runs do not interleave. A test's
# body is a table of cases with its loops and checks: the complexity limit is for the programs.
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 bash -c '
  report="$out/$(echo "$1" | tr / _).log"
  extra=()
  [[ "$1" == */tests/* ]] && extra=(--checks=-readability-function-cognitive-complexity)
  "$tidy" -p build/tidy --quiet --warnings-as-errors="*" --header-filter="^$PWD/" "${extra[@]}" \
    "$1" >"$report" 2>&1 || touch "$report.failed"
' _ || true
if compgen -G "$out/*.failed" >/dev/null; then
  # A finding in a header shows in every source that includes it: each is named once.
  cat "$out"/*.log | grep -E ': (error|warning): ' | sort -u
  echo "tidy: findings in $(ls "$out"/*.failed | wc -l) of ${#files[@]} files" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files ok"
