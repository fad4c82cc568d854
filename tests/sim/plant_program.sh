#!/usr/bin/env bash
# The simulator program as a plant: --units serves units on consecutive
# ports, each with its own values, the hung ones silent, the odd ones
# (--fault, --fault-units) odd as the command line says; a port of the range
# that another program holds stops it with a message naming the port.
# Usage: plant_program.sh SIMULATOR
set -uo pipefail

sim=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Starts a plant with the given options; sets first and last from its line.
start_plant() {
  local out=$work/plant$#.out
  "$sim" "$@" >"$out" 2>"$work/plant.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening on ' "$out" && break
    sleep 0.1
  done
  local line
  line=$(cat "$out")
  [[ $line =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)-([0-9]+)\ \(([0-9]+)\ units?\)$ ]] ||
    { echo "FAIL: no 'listening on 127.0.0.1:FIRST-LAST (N units)' line: '$line' $(cat "$work/plant.err")"; exit 1; }
  first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]} count=${BASH_REMATCH[3]}
}

# The first $3 (default 13, the whole answer) bytes of the answer to a read
# of analog Ch.1 of the unit on port $1, in hex, within $2 seconds (what
# came by then when fewer come).
ask_ch1() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0
    printf '\x00\x01\x00\x00\x00\x06\x01\x04\x00\x00\x00\x02' >&3
    timeout "$2" head -c "${3:-13}" <&3 | od -An -tx1 | tr -d ' \n'
  )
}

start_plant --port 0 --units 4 --hang-units 2
[ "$count" = 4 ] || fail "the line counts $count units"
[ "$last" -eq $((first + 3)) ] || fail "units on $first-$last, not on 4 consecutive ports"
for unit in 1 3 4; do
  # unit K reads K x 1000 + 1 microvolts on Ch.1
  want=$(printf '0001000000070104040000%04x' $((unit * 1000 + 1)))
  got=$(ask_ch1 $((first + unit - 1)) 20)
  [ "$got" = "$want" ] && echo "ok: unit $unit answers $got" || fail "unit $unit answered '$got', not '$want'"
done
got=$(ask_ch1 $((first + 1)) 1)
[ -z "$got" ] && echo "ok: hung unit 2 is silent" || fail "hung unit 2 answered '$got'"

# The odd units of the command line, unit 2 of each plant the odd one, unit 1
# answering as usual; unit 2 reads 2001 (0x7d1) microvolts on Ch.1. Each
# case: the options, the bytes read, the hex wanted. test_odd_units has the
# silences and the resets.
while IFS='|' read -r options bytes want; do
  # shellcheck disable=SC2086
  start_plant --port 0 --units 2 --fault-units 2 $options
  got=$(ask_ch1 "$first" 20)
  [ "$got" = "$(printf '0001000000070104040000%04x' 1001)" ] || fail "$options: unit 1 answered '$got'"
  got=$(ask_ch1 "$last" 20 "$bytes")
  [ "$got" = "$want" ] && echo "ok: $options: unit 2 sent $got" || fail "$options: unit 2 sent '$got', not '$want'"
done <<'CASES'
--fault wrong-protocol-id|13|000100010007010404000007d1
--fault stray-bytes|15|000100000007010404000007d100ff
--fault trickle --trickle-ms 5|13|000100000007010404000007d1
--fault half-answer|6|000100000007
--fault half-answer --fault-function 3|13|000100000007010404000007d1
CASES

# A second plant whose range meets the first one's last port.
err=$("$sim" --port "$last" --units 2 2>&1 >/dev/null)
rc=$?
[ "$rc" -eq 1 ] || fail "a plant on a taken port exits $rc, not 1"
case "$err" in
  *"cannot listen on 127.0.0.1:$last (unit 1 of 2): Address already in use"*) echo "ok: $err" ;;
  *) fail "a plant on a taken port said '$err'" ;;
esac

[ "$failures" -eq 0 ]
