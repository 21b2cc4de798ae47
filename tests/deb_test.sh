#!/usr/bin/env bash
# The Debian package of this build: made by cpack, its files and declared
# dependencies checked, lintian's errors none, then installed with dpkg into
# a private root of its own (never into the system, so no other test finds
# its programs), run from there (the demo, with the helpers found beside
# lobrax and PATH empty of them), and removed with dpkg -r, which leaves none
# of its files behind. Skipped (77) without cpack, dpkg or lintian.
set -euo pipefail
build="$1"
skip() { echo "deb_package: skipped: $*"; exit 77; }
fail() { echo "deb_package: FAILED: $*"; exit 1; }
for tool in cpack dpkg dpkg-deb dpkg-query lintian; do
  command -v "$tool" >/dev/null || skip "no $tool (scripts/setup installs it)"
done
export ASAN_OPTIONS=detect_leaks=0

out="$(mktemp -d "${TMPDIR:-/tmp}/lobrax-deb-XXXXXX")"
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail "cpack -G DEB"; }
deb="$(ls "$out"/lobrax_*_*.deb)"

programs=(lobrax reset.exe pkzip.exe pkunzip.exe lobrax-call lobrax-inspect lobrax-demo-gen
          lobrax-hub)
files=(usr/share/doc/lobrax/copyright usr/share/doc/lobrax/changelog.Debian.gz
       usr/share/doc/lobrax/examples/HUB.CFG usr/share/doc/lobrax/examples/lobrax-call@.timer
       usr/share/doc/lobrax/examples/lobrax-call@.service
       usr/share/doc/lobrax/examples/lobrax-call.cron)
for p in "${programs[@]}"; do files+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz"); done
contents="$(dpkg-deb -c "$deb")"
for f in "${files[@]}"; do
  grep -q " \./$f\$" <<<"$contents" || fail "$f is not in the package"
done
# Each declared dependency is a package of this system's (the programs run here).
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libzip4 libcurl4; do
  grep -q "$lib" <<<"$depends" || fail "Depends ($depends) lacks $lib"
done
for dep in $(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//; s/ //g'); do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q ' installed$' ||
    fail "Depends names $dep, which is no package installed here"
done
[ "$(dpkg-deb -f "$deb" Maintainer)" != "" ] || fail "no Maintainer"

# lintian's errors fail the package (its warnings are for a Debian upload);
# its temporary files go with ours.
TMPDIR="$out" lintian --tag-display-limit 0 --fail-on error "$deb" >"$out/lintian.log" 2>&1 ||
  { cat "$out/lintian.log"; fail "lintian reports errors"; }

root="$out/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root's dpkg database knows no libraries: they were checked above.
in_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@"; }
in_root -i "$deb" >"$out/dpkg-i.log" 2>&1 || { cat "$out/dpkg-i.log"; fail "dpkg -i"; }
bin="$root/usr/bin"
for p in "${programs[@]}"; do
  [ "$("$bin/$p" --version)" = "$p (Lobrax) 5.0" ] || fail "the installed $p --version"
done
"$bin/lobrax-demo-gen" "$out/demo" >/dev/null || fail "lobrax-demo-gen"
(cd "$out/demo" && PATH=/nowhere "$bin/lobrax" IMPORT DEMO >"$out/import.log") ||
  { cat "$out/import.log"; fail "the installed lobrax IMPORT DEMO"; }
grep -q '^Stored 30 messages' "$out/import.log" || { cat "$out/import.log"; fail "import"; }
# The nightly call's examples name the programs where the package puts them.
examples="$root/usr/share/doc/lobrax/examples"
grep -q 'ExecStart=/usr/bin/lobrax-call %i' "$examples/lobrax-call@.service" ||
  fail "lobrax-call@.service does not name /usr/bin/lobrax-call"
grep -q '/usr/bin/lobrax-call HUB1' "$examples/lobrax-call.cron" ||
  fail "lobrax-call.cron does not name /usr/bin/lobrax-call"
zcat "$root/usr/share/man/man1/lobrax.1.gz" | grep -q '^\.TH' || fail "lobrax.1.gz is no manual page"

in_root -r lobrax >"$out/dpkg-r.log" 2>&1 || { cat "$out/dpkg-r.log"; fail "dpkg -r"; }
for f in "${files[@]}"; do
  [ ! -e "$root/$f" ] || fail "/$f is left after dpkg -r"
done
[ -z "$(find "$root/usr" -mindepth 1 2>/dev/null)" ] ||
  fail "dpkg -r left $(find "$root/usr" -mindepth 1 | head -3)"
echo "deb_package: $(basename "$deb") built, lintian-clean, installed, run and removed"
