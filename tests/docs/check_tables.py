#!/usr/bin/env python3
"""Checks the pipe tables of Markdown files as GitHub renders them.

A table is a header row, a delimiter row (|---|---|) and body rows, with no
blank line between them: a blank line ends the table, and rows after it
render as plain text. Every row must have the header's number of cells
(a pipe inside a cell is written \\|). Prints one line per fault and exits 1
when there is any.

Usage: check_tables.py FILE.md...
"""

import re
import sys

DELIMITER = re.compile(r"^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")


def cells(row):
    body = row.strip()
    body = body[1:] if body.startswith("|") else body
    body = body[:-1] if body.endswith("|") and not body.endswith("\\|") else body
    return len(re.split(r"(?<!\\)\|", body))


def blocks(lines):
    """Runs of consecutive table rows outside code blocks: (first line number, rows)."""
    fenced = False
    run, start = [], 0
    for number, line in enumerate(lines, 1):
        if FENCE.match(line):
            fenced = not fenced
        is_row = not fenced and line.lstrip(" ").startswith("|") and not line.startswith("    ")
        if is_row:
            if not run:
                start = number
            run.append(line)
        elif run:
            yield start, run
            run = []
    if run:
        yield start, run


def check(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    faults = []
    for start, rows in blocks(lines):
        if len(rows) < 2 or not DELIMITER.match(rows[1]):
            before = lines[start - 2] if start >= 2 else "x"
            why = ("rows after a blank line that ended the table above"
                   if not before.strip() and start >= 3 and lines[start - 3].lstrip().startswith("|")
                   else "rows without a header and a delimiter row")
            faults.append(f"{path}:{start}: {why}: they render as plain text")
            continue
        width = cells(rows[0])
        if cells(rows[1]) != width:
            faults.append(f"{path}:{start + 1}: the delimiter row has {cells(rows[1])} cells, the header {width}")
        for offset, row in enumerate(rows[2:], 2):
            if cells(row) != width:
                faults.append(f"{path}:{start + offset}: {cells(row)} cells where the header has {width}")
    return faults


def main(paths):
    faults = [fault for path in paths for fault in check(path)]
    for fault in faults:
        print(fault)
    tables = sum(1 for path in paths for _ in blocks(open(path, encoding="utf-8").read().splitlines()))
    print(f"{len(paths)} files, {tables} tables, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
