#!/usr/bin/env bash
# Usage: run_on_bus.sh <test program> [args...]
# Runs the program on a private Xvfb display with openbox (through
# ../keyboard/run_with_window_manager.sh), inside its own D-Bus session in
# which the accessibility bus (at-spi-bus-launcher, at-spi2-registryd) is
# started on demand, with Qt's AT-SPI bridge switched on. The program reads
# its own tree through the bus with read_tree.py (python3-pyatspi), and the
# events it sends with read_events.py.
# Exits 77 (skipped) when one of the tools is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Debian's own interpreter, where python3-pyatspi installs; a python3 found
# first on PATH (a virtual environment, pyenv) would not have it.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || echo python3)

missing=()
command -v dbus-run-session >/dev/null 2>&1 || missing+=(dbus-run-session)
[ -x /usr/libexec/at-spi-bus-launcher ] || missing+=(at-spi-bus-launcher)
[ -x /usr/libexec/at-spi2-registryd ] || missing+=(at-spi2-registryd)
"$python" -c 'import pyatspi' >/dev/null 2>&1 || missing+=(python3-pyatspi)
if [ ${#missing[@]} -gt 0 ]; then
  echo "skipped: ${missing[*]} not installed (scripts/bootstrap installs them)"
  exit 77
fi

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export TALVEX_READ_TREE="$here/read_tree.py" TALVEX_READ_EVENTS="$here/read_events.py" TALVEX_PYTHON="$python"
# dbus-run-session ends the session's bus, and with it the accessibility
# bus it started, when the program exits.
exec "$here/../keyboard/run_with_window_manager.sh" dbus-run-session -- "$@"
