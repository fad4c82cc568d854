# What the tests of the installed packages share; sourced by each of them.
# They try the packages installed on this system, as autopkgtest runs them,
# or those unpacked under TALVEX_ROOT (scripts/package-check), whose
# version TALVEX_VERSION then gives. Every wait is bounded; everything
# started is stopped by its PID. Only 127.0.0.1 is ever a target.
set -uo pipefail

name=$(basename "$0")
root=${TALVEX_ROOT:-}
scratch=$(mktemp -d "${AUTOPKGTEST_TMP:-/tmp}/talvex-$name.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
  echo "$name: FAIL: $*" >&2
  for f in "$scratch"/*.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f"):"; tail -n 30 "$f"; } >&2
  done
  exit 1
}
ok() { echo "$name: ok: $*"; }

# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
  local n=$1; shift
  for ((; n > 0; n--)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The version of the package named $1.
package_version() {
  if [ -n "${TALVEX_VERSION:-}" ]; then
    echo "$TALVEX_VERSION"
  else
    dpkg-query -W -f='${Version}' "$1"
  fi
}

# Starts the installed simulator on a free port of the loopback with the
# options given and sets sim_port; what it logs is in $scratch/sim.log.
start_sim() {
  "$root/usr/bin/talvex28-unitsim" --listen 127.0.0.1 --port 0 "$@" >"$scratch/sim.out" 2>"$scratch/sim.log" &
  pids+=($!)
  within 100 grep -qs '^listening on ' "$scratch/sim.out" || fail "the simulator did not start listening"
  sim_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")
  [ -n "$sim_port" ] || fail "no port in: $(cat "$scratch/sim.out")"
}
