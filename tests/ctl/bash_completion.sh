#!/usr/bin/env bash
# The bash completion offers what talvex28ctl's help lists: every command,
# and for each command exactly the options of its --help; and the channels,
# states, ranges and rates where relay and range take them.
# Usage: bash_completion.sh TALVEX28CTL COMPLETION-FILE
set -uo pipefail
ctl=$1
# shellcheck source=/dev/null
source "$2"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The words offered for a command line whose last word is being typed.
offered() {
    read -r -a COMP_WORDS <<<"talvex28ctl $1"
    [[ $1 == *' ' || -z $1 ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _talvex28ctl
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
    return 0
}
sorted() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort | tr '\n' ' '; }

# Commands: those the program's help lists under コマンド:.
commands=$("$ctl" --help | sed -n '/^コマンド:/,/^$/s/^  \([a-z]*\)  .*/\1/p' | tr '\n' ' ')
[ -n "$commands" ] || fail "no commands in --help"
[ "$(offered "")" = "$(sorted "$commands")" ] || fail "commands: offered '$(offered "")', help lists '$commands'"

for c in $commands; do
    # Options: the flags at the start of the help's option lines.
    want=$("$ctl" "$c" --help | sed -n '/^オプション:/,/^$/p' | grep -oE '^  (-[a-z], )?--[a-z-]+' |
        sed 's/,//' | tr -s ' ' '\n' | grep -v '^$' | tr '\n' ' ')
    got=$(offered "$c -")
    [ "$got" = "$(sorted "$want")" ] || fail "$c: offered '$got', its help lists '$(sorted "$want")'"
done

check() { [ "$(offered "$1")" = "$(sorted "$2")" ] || fail "'$1': offered '$(offered "$1")', not '$2'"; }
check "wa" "watch"
check "--host 127.0.0.1 --port 20000 rel" "relay"
check "relay " "1 2 3 4"
check "relay 2 " "on off"
check "relay 2 on 3 o" "on off"
check "range " "1 2 3 4 5 6 7 8"
check "range 3 " "0-2.5 pm2.5 off"
check "range 3 pm2.5 " "1.88 3.76 7.51 15.0 30.0 61.6 84.5 101.1"
check "range 3 pm2.5 10" "101.1"
check "range 3 off " "1 2 3 4 5 6 7 8"
check "range --json 1 0-2.5 15.0 " "1 2 3 4 5 6 7 8"
check "watch --interval " ""
check "help " "$commands"
# The rates offered are the rates the help names.
for r in $(offered "range 1 pm2.5 "); do
    "$ctl" range --help | grep -q "$r" || fail "rate $r offered, not in range --help"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: the completion offers what the help lists"
