#!/usr/bin/env python3
"""Prints the accessibility tree of one application as a screen reader gets
it over the AT-SPI bus: one JSON object per line with the object's role,
name and description, the names of its states, the names of the objects
that label it (labelled-by), and its path of child indices from the
application. Waits up to 20 s for the application (named
by its AT-SPI name) to register; exits 1 if it never does."""
import json
import sys
import time

import pyatspi


def find_app(name, timeout_s=20.0):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.1)
    return None


def walk(node, path, out, depth=0):
    if node is None or depth > 30:
        return
    states = node.getState().getStates()
    labelled_by = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labelled_by += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    out.append({
        "path": path,
        "role": node.getRoleName(),
        "name": node.name,
        "description": node.description,
        "states": sorted(pyatspi.stateToString(s) for s in states),
        "labelled_by": labelled_by,
    })
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), path + [i], out, depth + 1)


def main():
    app = find_app(sys.argv[1])
    if app is None:
        print(f"no application {sys.argv[1]!r} on the accessibility bus", file=sys.stderr)
        return 1
    nodes = []
    walk(app, [], nodes)
    for n in nodes:
        print(json.dumps(n, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
