#!/usr/bin/env bash
# The five manual pages as a set: each gives the release month as its date
# (one form, help2man's "December 2026"), names every other page in SEE
# ALSO, and says what it is once: its NAME line's words do not come back as
# a paragraph of DESCRIPTION. Pages not made (no help2man) are skipped
# from the set; with none of those, exits 77.
# Usage: check_manpage_set.sh RELEASE-MONTH PAGE...
set -uo pipefail

month=$1; shift
command -v groff >/dev/null || { echo "groff not installed: skipped"; exit 77; }
status=0
fail() { echo "FAIL: $*"; status=1; }

pages=()
for p in "$@"; do
  if [ -f "$p" ]; then pages+=("$p"); else echo "no $p (help2man missing at configure time): left out"; fi
done
[ ${#pages[@]} -ge 2 ] || { echo "fewer than two pages: skipped"; exit 77; }

names=()
for p in "$@"; do names+=("$(basename "$p" .1)"); done

for p in "${pages[@]}"; do
  name=$(basename "$p" .1)
  date=$(sed -n 's/^\.TH [^ ]* "\{0,1\}1"\{0,1\} "\([^"]*\)".*/\1/p' "$p")
  [ "$date" = "$month" ] || fail "$name's date is '$date', not '$month'"
  text=$(groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$p" 2>/dev/null)
  see_also=$(sed -n '/^SEE ALSO$/,/^[A-Z][A-Z ]*$/p' <<<"$text")
  for other in "${names[@]}"; do
    [ "$other" = "$name" ] && continue
    grep -q "$other(1)" <<<"$see_also" || fail "$name's SEE ALSO does not name $other(1)"
  done
  what=$(sed -n '/^NAME$/{n;s/^[[:space:]]*[^ ]* - //p;q}' <<<"$text")
  [ -n "$what" ] || { fail "$name has no NAME line"; continue; }
  description=$(sed -n '/^DESCRIPTION$/,/^[A-Z][A-Z ]*$/p' <<<"$text")
  if grep -qiF -- "$what" <<<"$description"; then
    fail "$name gives its description twice: '$what' again in DESCRIPTION"
  fi
done
[ "$status" -eq 0 ] && echo "ok: ${#pages[@]} pages dated $month, each naming the others once"
exit "$status"
