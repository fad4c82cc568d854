#!/usr/bin/env python3
"""Prints every object and window event one application (named by its
AT-SPI name, argv[1]) sends over the AT-SPI bus, as a screen reader gets
them: one JSON object per line with the event's type and its source's role
and name. Prints "ready" once it listens; stops when its standard input
closes."""
import json
import sys

import pyatspi
from gi.repository import GLib


def main():
    name = sys.argv[1]

    def on_event(event):
        try:
            app = event.host_application.name if event.host_application else ""
        except Exception:
            app = ""
        if app != name:
            return
        try:
            role, source = event.source.getRoleName(), event.source.name
        except Exception:
            role, source = "", ""
        print(json.dumps({"type": event.type, "role": role, "name": source}, ensure_ascii=False), flush=True)

    pyatspi.Registry.registerEventListener(on_event, "object", "window")

    def on_stdin(channel, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR) or not sys.stdin.buffer.read1(4096):
            pyatspi.Registry.stop()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
    print("ready", flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
