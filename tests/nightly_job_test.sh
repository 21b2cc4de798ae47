#!/usr/bin/env bash
# The README's nightly job as written, from a cron-like environment (nothing
# but a short PATH) on an installed prefix: it exports, imports, files the
# packet under old/, and keeps a packet that the import could not take.
set -euo pipefail
src="$1"; build="$2"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
"$tmp/prefix/bin/lobrax-demo-gen" "$tmp/hub" >/dev/null

job="$(awk '/^    #!\/bin\/sh$/ { on = 1 } on && /^$/ { exit } on { sub(/^    /, ""); print }' "$src/README.md")"
[ -n "$job" ] || { echo "no nightly job in the README"; exit 1; }
job="${job//\/usr\/local\/bin/$tmp/prefix/bin}"
job="${job//\/srv\/net\/hub1/$tmp/hub}"
job="${job//HUB1/DEMO}"
printf '%s\n' "$job" > "$tmp/nightly"
cron() { env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 sh "$tmp/nightly" 2>&1; }

out="$(cron)" || { echo "$out"; echo "the nightly job failed"; exit 1; }
ls "$tmp/hub/old/"DEMO.*.QWK >/dev/null 2>&1 || { echo "$out"; echo "the packet was not filed under old/"; exit 1; }
[ ! -e "$tmp/hub/DEMO.QWK" ] || { echo "the packet is still there"; exit 1; }
[ -f "$tmp/hub/DEMO.REP" ] || { echo "$out"; echo "no reply packet"; exit 1; }
grep -q "Stored [1-9]" <<<"$out" || { echo "$out"; echo "nothing stored"; exit 1; }

printf 'not a packet' > "$tmp/hub/DEMO.QWK"
if out="$(cron)"; then echo "$out"; echo "the job succeeded with a damaged packet"; exit 1; fi
[ "$(cat "$tmp/hub/DEMO.QWK")" = "not a packet" ] || { echo "the damaged packet was not kept"; exit 1; }
echo "the nightly job ran from a cron-like environment"
