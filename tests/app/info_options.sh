#!/usr/bin/env bash
# talvex28 --version and --help as a user meets them on a machine without a
# display: answered before Qt looks for one, exit 0. With the xcb platform
# asked for and no DISPLAY, anything that loaded the platform would abort.
# Usage: info_options.sh PROGRAM VERSION
set -uo pipefail

program=$1
version=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$program" "$@"; }

while IFS='|' read -r args expect; do
  # shellcheck disable=SC2086
  out=$(run $args 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || fail "'$args' exits $rc: $out"
  case "$out" in
    *"$expect"*) echo "ok: '$args'" ;;
    *) fail "'$args' printed '$out'" ;;
  esac
done <<CASES
--version|talvex28 $version
-platform xcb --version|talvex28 $version
--help|--version  show the version and exit
--version --help|Usage: talvex28
CASES

out=$(run --version)
[ "$out" = "talvex28 $version" ] || fail "--version printed '$out', not one line"

[ "$failures" -eq 0 ] || exit 1
echo "all passed"
