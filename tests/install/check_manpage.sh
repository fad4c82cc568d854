#!/usr/bin/env bash
# A program's manual page (the simulator's, the exporter's) follows its
# --help: every option --help lists is an entry of the page and the page has
# no other, every default --help states is in the page, and --version and the page name the build's
# version. Exits 77 (skipped) when the page was not made (no help2man).
# Usage: check_manpage.sh PROGRAM PAGE VERSION [FEWEST-OPTIONS (default 10)]
set -uo pipefail

sim=$1 page=$2 version=$3 fewest=${4:-10}
name=$(basename "$sim")
[ -f "$page" ] || { echo "no manual page $page (help2man missing at configure time): skipped"; exit 77; }
command -v groff >/dev/null || { echo "groff not installed: skipped"; exit 77; }

status=0
fail() { echo "FAIL: $*"; status=1; }

help=$("$sim" --help) || { echo "FAIL: --help exited $?"; exit 1; }
# One long line per paragraph, plain ASCII, no hyphenation.
text=$(groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$page" 2>&1) || { echo "FAIL: groff: $text"; exit 1; }

# An option entry is a line that begins, after its indent, with --name.
entries() { sed -n 's/^[[:space:]]\{1,\}\(--[a-z0-9][a-z0-9-]*\).*$/\1/p' | sort -u; }
in_help=$(entries <<<"$help")
in_page=$(entries <<<"$text")
[ "$(wc -l <<<"$in_help")" -ge "$fewest" ] || fail "--help lists only: $in_help"
missing=$(comm -23 <(echo "$in_help") <(echo "$in_page"))
extra=$(comm -13 <(echo "$in_help") <(echo "$in_page"))
[ -z "$missing" ] || fail "options in --help but not in the page: $missing"
[ -z "$extra" ] || fail "options in the page but not in --help: $extra"

while IFS= read -r d; do
  grep -qF -- "$d" <<<"$text" || fail "the page lacks '$d' from --help"
done < <(grep -o '(default[^;)]*' <<<"$help" | sort -u)

got=$("$sim" --version) || fail "--version exited $?"
[ "$got" = "$name $version" ] || fail "--version says '$got', not '$name $version'"
grep -q "$name $version" <<<"$text" || fail "the page does not name version $version"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES "EXIT STATUS" "SEE ALSO"; do
  grep -q "^$section\$" <<<"$text" || fail "the page has no section $section"
done

[ "$status" -eq 0 ] && echo "ok: $(wc -l <<<"$in_help") options, the defaults and version $version"
exit "$status"
