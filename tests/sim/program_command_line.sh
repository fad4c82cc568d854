#!/usr/bin/env bash
# The simulator program's command line as a user meets it: --version and
# --help succeed, a bad command line exits 2 and says why.
# Usage: program_command_line.sh SIMULATOR VERSION
set -uo pipefail

sim=$1
version=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$("$sim" --version) || fail "--version exits $?"
[ "$out" = "talvex28-unitsim $version" ] || fail "--version printed '$out'"
# Read whole before grep: grep -q ends at its match, and a simulator still
# writing the rest (over 4 KiB, two writes) would die of SIGPIPE, which
# pipefail would count as a failure.
help=$("$sim" --help) || fail "--help exits $?"
grep -q -- '--idle-timeout=S' <<<"$help" || fail "--help lacks --idle-timeout"

# arguments, then the part of the message that says why
while IFS='|' read -r args why; do
  # shellcheck disable=SC2086
  err=$("$sim" $args 2>&1 >/dev/null)
  rc=$?
  [ "$rc" -eq 2 ] || fail "'$args' exits $rc, not 2"
  case "$err" in
    *"$why"*) echo "ok: '$args': $why" ;;
    *) fail "'$args' said '$err'" ;;
  esac
done <<'CASES'
--port 0x10|--port: '0x10' is not a decimal number
--port=65536|--port: '65536'
--exception-code=256|from 0 to 255
--max-clients=0|--max-clients: '0'
--fault=slow|unknown kind 'slow'
--colour|unknown option '--colour'
--port|--port needs a value
--units 0|--units: '0' is not a decimal number from 1 to 65535
--hang-units 2|--hang-units needs --units
--fault-units 1|--fault-units needs --units
--units 3 --hang-units 1,4|--hang-units: there is no unit 4 of 3
--units 3 --hang-units 3-2|--hang-units: '2' is not a decimal number from 3
--units 3 --fault-units 1,,2|--fault-units: '' is not a decimal number
--units 2 --port 65535|2 units from port 65535 go beyond port 65535
--units 2 --refuse|--refuse does not go with --units
CASES

[ "$failures" -eq 0 ]
