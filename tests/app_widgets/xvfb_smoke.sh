#!/usr/bin/env bash
# The real program on a virtual X display with no tray host and no sound card: its settings
# window appears under its title, stays mapped, and "vidiv --send CLOSE" ends the program
# cleanly. Exits 77 (skipped) without Xvfb or xdotool.
set -uo pipefail
vidiv=$1
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
xvfb_pid=""
vidiv_pid=""
cleanup() {
  [ -n "$vidiv_pid" ] && kill "$vidiv_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program output"; tail -20 "$work/out"; exit 1; }

# A display number of Xvfb's own choosing, so that parallel runs do not collide.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$vidiv" >"$work/out" 2>&1 &
vidiv_pid=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^VIDIV options and settings$' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  kill -0 "$vidiv_pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled 'VIDIV options and settings'"
[ "$(xdotool getwindowname "$window")" = "VIDIV options and settings" ] || fail "wrong title"
# No tray host: the window is the only way in and must stay shown.
sleep 1
xdotool search --onlyvisible --name '^VIDIV options and settings$' >/dev/null ||
  fail "the window went away with no tray to reach it by"

"$vidiv" --send CLOSE || fail "CLOSE could not be sent"
for _ in $(seq 100); do kill -0 "$vidiv_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$vidiv_pid" 2>/dev/null && fail "the program did not end after CLOSE"
wait "$vidiv_pid"
status=$?
vidiv_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status"
echo "ok"
