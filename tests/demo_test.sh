#!/usr/bin/env bash
# The demo as a sysop runs it, three times: the later imports know the
# packet the hub gives again as imported before, and the board stays sound.
set -euo pipefail
src="$1"; build="$2"
out1="$(bash "$src/scripts/demo" --fresh --build-dir "$build")"
grep -q "Board OK" <<<"$out1" || { echo "$out1"; echo "first run: board check failed"; exit 1; }
grep -q "Lobrax Insertion Started At" <<<"$out1" || { echo "$out1"; echo "no report"; exit 1; }
for run in 2 3; do
  out="$(bash "$src/scripts/demo" --build-dir "$build")"
  grep -q "Board OK" <<<"$out" || { echo "$out"; echo "run $run: board check failed"; exit 1; }
  grep -aq "DEMO.QWK was imported before, on .*: nothing of it was stored, and it was moved to old/DEMO.QWK\." <<<"$out" ||
    { echo "$out"; echo "run $run: the packet given again was not known"; exit 1; }
  if grep -aq "Stored [0-9]* message" <<<"$out"; then echo "$out"; echo "run $run stored messages"; exit 1; fi
done
echo "demo ran three times; the packet given again was known each time"
