#!/usr/bin/env bash
# Usage: orca_session.sh <test program> [args...]
# Inside a D-Bus session with the accessibility bus and an X display (see
# run_with_orca.sh): starts Orca with a private home, its speech going only
# into its debug log, waits until it speaks, runs the program with
# TALVEX_ORCA_LOG naming that log, then stops Orca.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=${TALVEX_PYTHON:-/usr/bin/python3}

work=$(mktemp -d)
orca_pid=
cleanup() {
  if [ -n "$orca_pid" ]; then
    kill "$orca_pid" 2>/dev/null || true
    # Orca catches SIGTERM and may hang on its way out (seen once, in CI),
    # which would hold the test to its timeout: it gets five seconds, then
    # SIGKILL.
    for _ in $(seq 50); do
      kill -0 "$orca_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$orca_pid" 2>/dev/null || true
    wait "$orca_pid" 2>/dev/null || true
  fi
  if [ -n "${TALVEX_KEEP_ORCA_LOG:-}" ]; then
    cp "$work/orca.log" "$TALVEX_KEEP_ORCA_LOG" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Orca runs as whoever runs the tests, root included: its settings, caches
# and runtime files stay in here, not in that user's home.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/orca" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No speech server: Orca logs every utterance ("SPEECH OUTPUT: '...'") and
# sends it nowhere, so neither speech-dispatcher nor a sound card is needed.
cat >"$XDG_DATA_HOME/orca/user-settings.conf" <<'JSON'
{"general": {"speechServerFactory": "", "speechFactoryModules": [], "enableBraille": false},
 "profiles": {"default": {"profile": ["Default", "default"]}}, "pronunciations": {}, "keybindings": {}}
JSON

# Orca's own words ("notification", "combo box") in English whatever the
# machine's locale, as the test looks for them.
LANGUAGE= LC_ALL=C.UTF-8 "$python" "$here/orca_logged.py" "$work/orca.log" >"$work/orca.out" 2>&1 &
orca_pid=$!
for _ in $(seq 300); do
  grep -q "SPEECH OUTPUT: 'Screen reader on.'" "$work/orca.log" 2>/dev/null && break
  kill -0 "$orca_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "SPEECH OUTPUT: 'Screen reader on.'" "$work/orca.log" 2>/dev/null; then
  echo "Orca did not start:"; tail -n 30 "$work/orca.out"
  exit 1
fi

export TALVEX_ORCA_LOG="$work/orca.log"
status=0
"$@" || status=$?
exit "$status"
