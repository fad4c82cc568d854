#!/usr/bin/env bash
# `cmake --install` of the build tree installs exactly the files of
# debian/manifest that are not debhelper's own (copyright, changelog.gz,
# the systemd units, their sysusers.d entries and /etc/default files of
# debian/, and the bridge's units file, which only the package installs),
# with the manual pages and documents not yet compressed: nothing of the
# tests, benchmarks or fakes. Exits 77 (skipped) when the build could not make the
# manual page or the PNG icons (help2man, rsvg-convert missing).
# Usage: check_install.sh BUILD-DIR MANIFEST COMPLETE(ON/OFF)
set -uo pipefail

build=$1 manifest=$2 complete=$3
[ "$complete" = ON ] || { echo "help2man or rsvg-convert missing at configure time: skipped"; exit 77; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR=$root cmake --install "$build" --prefix /usr >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"

want=$(grep -v '^#' "$manifest" | awk 'NF == 2 {print $2}' |
  grep -v -e '/copyright$' -e '/changelog\.gz$' -e '^lib/systemd/' -e '^usr/lib/sysusers\.d/' -e '^etc/default/' -e '^etc/talvex28-mqtt/' | sed -E 's#^(usr/share/(man|doc)/.*)\.gz$#\1#' | sort)
got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [ "$want" != "$got" ]; then
  echo "FAIL: the install differs from $manifest (< missing, > not listed):"
  diff <(echo "$want") <(echo "$got") | grep '^[<>]'
  exit 1
fi
echo "ok: $(wc -l <<<"$got") files, as listed"
