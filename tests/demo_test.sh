#!/usr/bin/env bash
# The demo as a sysop runs it, twice: the second import drops the packet's
# messages as duplicates and the board stays sound.
set -euo pipefail
src="$1"; build="$2"
out1="$(bash "$src/scripts/demo" --fresh --build-dir "$build")"
grep -q "Board OK" <<<"$out1" || { echo "$out1"; echo "first run: board check failed"; exit 1; }
grep -q "Lobrax Insertion Started At" <<<"$out1" || { echo "$out1"; echo "no report"; exit 1; }
out2="$(bash "$src/scripts/demo" --build-dir "$build")"
grep -q "Board OK" <<<"$out2" || { echo "$out2"; echo "second run: board check failed"; exit 1; }
grep -aq "Dupes: [1-9]" <<<"$out2" || { echo "$out2"; echo "second run dropped no duplicates"; exit 1; }
echo "demo ran twice; duplicates dropped on the second run"
