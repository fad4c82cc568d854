#!/usr/bin/env bash
# scripts/run on a machine without a display: it says how to get one and
# exits 1 before the set-up. The set-up's and the build's tools are stubs
# that log their call and fail, so nothing is installed or built; a run with
# WAYLAND_DISPLAY set shows that the stubs are reached once past the check.
# Usage: run_without_display.sh SOURCE-DIR
set -uo pipefail

source_dir=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

stubs=$(mktemp -d /tmp/talvex-run-test.XXXXXX)
trap 'rm -rf "$stubs"' EXIT
for tool in dpkg-query dpkg-checkbuilddeps apt-get sudo cmake ninja; do
  printf '#!/bin/sh\necho %s >>"%s/calls"\nexit 1\n' "$tool" "$stubs" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done

run() { env -u DISPLAY -u WAYLAND_DISPLAY PATH="$stubs:$PATH" "$@" bash "$source_dir/scripts/run" 2>&1; }

: >"$stubs/calls"
out=$(run)
rc=$?
[ "$rc" -eq 1 ] || fail "without a display: exit $rc, not 1"
for hint in "no display" "DISPLAY" "WAYLAND_DISPLAY" "ssh -X" "xvfb-run -a bash scripts/run" "talvex28ctl" "nobody can answer"; do
  case "$out" in
    *"$hint"*) ;;
    *) fail "without a display, no '$hint' in: $out" ;;
  esac
done
[ ! -s "$stubs/calls" ] || fail "without a display the set-up began: $(tr '\n' ' ' <"$stubs/calls")"
[ "$failures" -gt 0 ] || echo "ok: without a display"

: >"$stubs/calls"
out=$(run WAYLAND_DISPLAY=wayland-0)
rc=$?
[ "$rc" -ne 0 ] || fail "with the stubs failing, exit 0"
case "$out" in *"no display"*) fail "WAYLAND_DISPLAY is a display: $out" ;; esac
[ -s "$stubs/calls" ] || fail "with WAYLAND_DISPLAY the set-up's tools were never called"
[ "$failures" -gt 0 ] || echo "ok: with WAYLAND_DISPLAY it goes on to the set-up"

exit $((failures > 0))
