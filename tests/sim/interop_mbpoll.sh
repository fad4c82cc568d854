#!/usr/bin/env bash
# Interop: mbpoll, a Modbus client nobody here wrote, reads the simulator's
# tables and switches a relay. Usage: interop_mbpoll.sh SIMULATOR
# Exits 77 (skipped) when mbpoll is not installed.
set -uo pipefail

sim=$1
command -v mbpoll >/dev/null || { echo "mbpoll not installed: skipped"; exit 77; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- simulator log:"; cat "$work/err"; exit 1; }

# Whole before grep -q, which would end the writer early (SIGPIPE, a
# failure under pipefail).
help=$("$sim" --help) || fail "--help exits $?"
grep -q -- '--calibration-ms' <<<"$help" || fail "--help does not list the options"

"$sim" --listen 127.0.0.1 --port 0 --ain 1=-250 --ain 2=40000 --di 1=1 --di 2=0 --di 3=1 --di 4=0 \
  --info 1=TALVEX28 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/out" && break
  kill -0 "$pid" 2>/dev/null || fail "the simulator ended early"
  sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || fail "no 'listening on 127.0.0.1:PORT' line: $(cat "$work/out")"

# Prints "ref=value ..." of one mbpoll read (PDU addressing, one poll).
poll() {
  mbpoll -m tcp -a 1 -p "$port" -o 2 -0 -1 "$@" 127.0.0.1 | sed -n 's/^\[\([0-9]*\)\]:[[:space:]]*\(.*\)$/\1=\2/p' | tr '\n' ' ' | sed 's/ $//'
}
expect() {  # expect "what" "wanted" "got"
  [ "$2" = "$3" ] || fail "$1: wanted '$2', got '$3'"
  echo "ok: $1: $3"
}

expect "analog Ch.1-2 (32-bit, high word first)" "0=-250 2=40000" "$(poll -t 3:int -B -r 0 -c 2)"
expect "contact, relay, status registers" "16=5 17=0 18=1" "$(poll -t 3 -r 16 -c 3)"
expect "identification text 1" "100=0x5441 101=0x4C56 102=0x4558 103=0x3238 104=0x0000" "$(poll -t 3:hex -r 100 -c 5)"
expect "discrete inputs" "0=1 1=0 2=1 3=0" "$(poll -t 1 -r 0 -c 4)"
expect "coils" "0=0 1=0 2=0 3=0" "$(poll -t 0 -r 0 -c 4)"
expect "channel codes" "0=0 1=0 2=0 3=0 4=0 5=0 6=0 7=0" "$(poll -t 4 -r 0 -c 8)"

mbpoll -m tcp -a 1 -p "$port" -o 2 -0 -1 -t 0 -r 2 127.0.0.1 1 >/dev/null || fail "switching relay Ch.3 on"
expect "coils after switching Ch.3 on" "0=0 1=0 2=1 3=0" "$(poll -t 0 -r 0 -c 4)"
expect "relay register after switching Ch.3 on" "17=4" "$(poll -t 3 -r 17 -c 1)"

kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit status $rc after SIGTERM"
grep -q '^stopped' "$work/err" || fail "no clean stop"
grep -q '^connection from 127.0.0.1:' "$work/err" || fail "connections are not logged"
echo "ok: stopped cleanly on SIGTERM"
