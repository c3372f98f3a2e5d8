#!/usr/bin/env bash
# Pins down the Debian package: its declared dependencies, where it puts every file, and
# that the program extracted from it (dpkg-deb -x, no maintainer scripts) runs from the
# scratch root: `vidiv --version`, and `vidiv --headless` loading its codec plug-ins from
# the package's lib/vidiv/codec and ending cleanly on SIGTERM. Calls are left to the
# headless and call tests.
# Usage: test_package.sh SOURCE_DIR PACKAGE_BUILD_DIR VERSION_TEXT
set -euo pipefail
source_dir=$1
package_build=$2
version_text=$3

scratch=$(mktemp -d /tmp/vidiv-package-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

deb=${VIDIV_PACKAGE:-}
if [ -z "$deb" ]; then
  deb=$(BUILD="$package_build" "$source_dir/scripts/package" | tail -n 1)
fi
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'" >&2; exit 1; }
echo "package: $deb"

# ---- control: the libraries it needs at run time are declared, the ALSA pulse plugin
# (opened by ALSA, never linked) included. Names are matched as prefixes, since a later
# release may rename a package (libssl3 -> libssl3t64).
[ "$(dpkg-deb -f "$deb" Package)" = vidiv ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for needed in libqt6widgets6 libqt6dbus6 libasound2 libasound2-plugins libhidapi-hidraw0 \
  libudev1 libcanberra0 libspandsp2 libbcg729-0 libssl3 libcurl4; do
  grep -Eq "(^|, )${needed}[a-z0-9]*( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done
# libasound2 must not be satisfied by libasound2-plugins alone.
grep -Eq "(^|, )libasound2(t64)?( |,|$)" <<<"$depends" || fail "Depends lacks libasound2"

# ---- layout
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/vidiv usr/lib/vidiv/codec/g_722.so usr/lib/vidiv/codec/g_729.so \
  usr/share/vidiv/free_tone.wav usr/lib/udev/rules.d/70-vidiv.rules \
  usr/share/applications/vidiv.desktop etc/xdg/autostart/vidiv.desktop \
  usr/share/icons/hicolor/scalable/apps/vidiv.svg usr/share/man/man1/vidiv.1.gz; do
  [ -f "$root/$file" ] || fail "missing /$file"
done
[ -x "$root/usr/bin/vidiv" ] || fail "/usr/bin/vidiv is not executable"
# Nothing of the build tree or the test fixtures goes into the package.
extra=$(cd "$root" && find . -type f | grep -E 'test_codec|workingdir|/bin/codec|\.a$' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"
if command -v desktop-file-validate >/dev/null; then
  for entry in usr/share/applications/vidiv.desktop etc/xdg/autostart/vidiv.desktop; do
    desktop-file-validate "$root/$entry" || fail "invalid $entry"
  done
fi
zcat "$root/usr/share/man/man1/vidiv.1.gz" | grep -q '^\.TH VIDIV 1' || fail "man page"

# ---- the program from the scratch root, with an environment of its own
home=$scratch/home
mkdir -p "$home/run" "$home/config/Sonivert" "$home/state" "$home/cache"
chmod 0700 "$home/run"
# A null sound device: the user agent gets past its device detection on a machine with
# no sound card, and reaches the codecs.
printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n' >"$home/.asoundrc"
# Called only in a subshell ($(...) or &), which it replaces: a background run's $! is then
# the program itself.
run() {
  cd "$scratch"
  exec env -i HOME="$home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
    XDG_CACHE_HOME="$home/cache" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$home/no-bus" "$@"
}

version=$(run "$root/usr/bin/vidiv" --version) || fail "--version exited with $?"
[ "$version" = "VIDIV $version_text" ] || fail "--version printed '$version'"

out=$scratch/headless.out
run "$root/usr/bin/vidiv" --headless >"$out" 2>"$scratch/headless.err" &
pid=$!
# A loaded plug-in leaves its working copies beside itself (or in the cache folder when
# its folder is not writable): proof that the package's plug-ins were found and loaded.
copies() {
  local name
  for name in g_729 g_722; do
    [ -f "$root/usr/lib/vidiv/codec/workingdir/${name}_0.so" ] ||
      [ -f "$home/cache/Sonivert/codec/workingdir/${name}_0.so" ] || return 1
  done
}
# Generous limits: a busy machine may take long to start the program, a quiet one not.
for _ in $(seq 600); do
  copies && grep -q 'Init HW OK' "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'Init HW OK' "$out" || fail "the headless program did not find its sound device"
copies || fail "codec plug-ins not loaded from the package's lib/vidiv/codec"
kill -TERM "$pid" 2>/dev/null || fail "the headless program ended by itself"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the headless program exited with $status after SIGTERM"
grep -q 'User agent shut down started' "$out" || fail "no orderly shutdown"
if [ "$failures" -ne 0 ]; then
  echo "--- standard output"; cat "$out"; echo "--- standard error"; cat "$scratch/headless.err"
  exit 1
fi
echo "package: all checks passed"
