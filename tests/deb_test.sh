#!/usr/bin/env bash
# The Debian package of this build: made by cpack, its files and declared
# dependencies checked, installed into the system with dpkg -i, run from
# /usr/bin (the demo, with the helpers found beside lobrax and PATH empty of
# them), and removed with dpkg -r, which leaves none of its files behind.
# Runs of this test on one machine take turns; a lobrax package or a
# /usr/bin/lobrax that is there already (a developer's own) is never touched:
# the test is skipped then (77), as it is without root or dpkg.
set -euo pipefail
build="$1"
skip() { echo "deb_package: skipped: $*"; exit 77; }
fail() { echo "deb_package: FAILED: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in cpack dpkg dpkg-deb dpkg-query flock; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
export ASAN_OPTIONS=detect_leaks=0

out="$(mktemp -d /tmp/lobrax-deb-XXXXXX)"
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; fail "cpack -G DEB"; }
deb="$(ls "$out"/lobrax_*_*.deb)"

files=(usr/bin/lobrax usr/bin/reset.exe usr/bin/pkzip.exe usr/bin/pkunzip.exe
       usr/bin/lobrax-call usr/bin/lobrax-inspect usr/bin/lobrax-demo-gen usr/bin/lobrax-hub
       usr/share/man/man1/lobrax.1 usr/share/man/man1/reset.exe.1
       usr/share/man/man1/pkzip.exe.1 usr/share/man/man1/pkunzip.exe.1
       usr/share/man/man1/lobrax-call.1 usr/share/man/man1/lobrax-inspect.1
       usr/share/man/man1/lobrax-demo-gen.1 usr/share/man/man1/lobrax-hub.1
       usr/share/doc/lobrax/examples/HUB.CFG usr/share/doc/lobrax/examples/lobrax-call@.timer
       usr/share/doc/lobrax/examples/lobrax-call@.service
       usr/share/doc/lobrax/examples/lobrax-call.cron)
contents="$(dpkg-deb -c "$deb")"
for f in "${files[@]}"; do
  grep -q " \./$f\$" <<<"$contents" || fail "$f is not in the package"
done
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libzip4; do
  grep -q "$lib" <<<"$depends" || fail "Depends ($depends) lacks $lib"
done

exec 9>/var/lock/lobrax-deb-test.lock
flock -w 600 9 || fail "another run of this test held the machine's package lock for 10 minutes"
if dpkg-query -W -f='${Status}' lobrax 2>/dev/null | grep -q ' installed$'; then
  skip "a lobrax package is installed already"
fi
for f in "${files[@]}"; do
  [ ! -e "/$f" ] || skip "/$f is there already"
done
trap 'dpkg -r lobrax >/dev/null 2>&1 || true; rm -rf "$out"' EXIT

dpkg -i "$deb" >"$out/dpkg-i.log" 2>&1 || { cat "$out/dpkg-i.log"; fail "dpkg -i"; }
[ "$(/usr/bin/lobrax --version)" = "lobrax (Lobrax) 5.0" ] || fail "/usr/bin/lobrax --version"
/usr/bin/lobrax-demo-gen "$out/demo" >/dev/null || fail "lobrax-demo-gen"
(cd "$out/demo" && PATH=/nowhere /usr/bin/lobrax IMPORT DEMO >"$out/import.log") ||
  { cat "$out/import.log"; fail "the installed lobrax IMPORT DEMO"; }
grep -q '^Stored 30 messages' "$out/import.log" || { cat "$out/import.log"; fail "import"; }
# The nightly call's examples name the programs where the package put them.
grep -q 'ExecStart=/usr/bin/lobrax-call %i' /usr/share/doc/lobrax/examples/lobrax-call@.service ||
  fail "lobrax-call@.service does not name /usr/bin/lobrax-call"
grep -q '/usr/bin/lobrax-call HUB1' /usr/share/doc/lobrax/examples/lobrax-call.cron ||
  fail "lobrax-call.cron does not name /usr/bin/lobrax-call"

dpkg -r lobrax >"$out/dpkg-r.log" 2>&1 || { cat "$out/dpkg-r.log"; fail "dpkg -r"; }
if dpkg-query -W -f='${Status}' lobrax 2>/dev/null | grep -q ' installed$'; then
  fail "lobrax is still installed after dpkg -r"
fi
for f in "${files[@]}"; do
  [ ! -e "/$f" ] || fail "/$f is left after dpkg -r"
done
echo "deb_package: $(basename "$deb") built, installed, run from /usr/bin and removed"
