#!/usr/bin/env bash
# The desktop entry and the AppStream metadata pass their validators, and
# name each other, the icon and the program the same way; the metadata
# provides every program the package talvex28 installs (debian/manifest).
# Exits 77 (skipped) when desktop-file-validate or appstreamcli is not
# installed.
# Usage: check_desktop_files.sh DESKTOP-FILE METAINFO VERSION MANIFEST
set -uo pipefail

desktop=$1 metainfo=$2 version=$3 manifest=$4
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "$tool not installed: skipped"; exit 77; }
done

status=0
fail() { echo "FAIL: $*"; status=1; }

out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate has remarks: $out"
out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli validate: $out"

key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = talvex28 ] || fail "Exec is '$(key Exec)'"
[ "$(key Icon)" = talvex28 ] || fail "Icon is '$(key Icon)'"
[ "$(key StartupWMClass)" = talvex28 ] || fail "StartupWMClass is '$(key StartupWMClass)'"
for k in 'Name\[ja\]' 'Comment\[ja\]' Keywords Categories; do
  [ -n "$(key "$k")" ] || fail "no $k"
done
grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" ||
  fail "the metadata does not launch $(basename "$desktop")"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" || fail "no release $version in the metadata"
grep -q "<binary>$(key Exec)</binary>" "$metainfo" || fail "the metadata does not provide the binary $(key Exec)"
programs=$(awk '$1 == "talvex28" && $2 ~ "^usr/bin/" {sub("^usr/bin/", "", $2); print $2}' "$manifest")
[ -n "$programs" ] || fail "$manifest lists no program of talvex28"
for program in $programs; do
  grep -q "<binary>$program</binary>" "$metainfo" || fail "the metadata does not provide the binary $program"
done

[ "$status" -eq 0 ] && echo "ok: both validate and agree"
exit "$status"
