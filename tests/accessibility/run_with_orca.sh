#!/usr/bin/env bash
# Usage: run_with_orca.sh <test program> [args...]
# As run_on_bus.sh (Xvfb, openbox, a private D-Bus session with the
# accessibility bus, Qt's bridge on), with Debian's screen reader Orca
# listening there (orca_session.sh). Exits 77 (skipped) when orca or a tool
# run_on_bus.sh needs is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x /usr/bin/orca ]; then
  echo "skipped: orca not installed (the Debian package orca; scripts/bootstrap installs it)"
  exit 77
fi
exec "$here/run_on_bus.sh" "$here/orca_session.sh" "$@"
