#!/usr/bin/env python3
"""Starts Debian's Orca (/usr/bin/orca) with its debug log at argv[1], line
by line: Orca opens that file with the default buffering, which holds a
utterance back until 8 KiB have gathered. Further arguments go to Orca.

Orca refuses to start while another Orca of the same user runs, and names
its own process "orca" so that others refuse in turn; a screen reader on a
private test display concerns no other, so neither check is made here."""
import builtins
import sys

ORCA = "/usr/bin/orca"


def main():
    log = sys.argv[1]
    plain_open = builtins.open

    def line_buffered(file, mode="r", buffering=-1, *args, **kwargs):
        if file == log and "w" in mode:
            buffering = 1
        return plain_open(file, mode, buffering, *args, **kwargs)

    builtins.open = line_buffered
    with plain_open(ORCA, encoding="utf-8") as f:
        code = compile(f.read(), ORCA, "exec")
    orca = {"__name__": "orca_logged", "__file__": ORCA}
    exec(code, orca)
    orca["otherOrcas"] = lambda: []
    orca["setProcessName"] = lambda name: False
    sys.argv = [ORCA, "--debug-file", log] + sys.argv[2:]
    return orca["main"]()


if __name__ == "__main__":
    sys.exit(main())
