#!/usr/bin/env python3
"""docs/mqtt.md against the bridge: its Node-RED flow is JSON that Node-RED
imports (a list of nodes with ids, every wire naming a node of the flow),
reads a unit's state topic as JSON and writes a relay's command topic
without retain, as the bridge names them; and the mosquitto ACL lets the
bridge's user write what the bridge publishes.
Usage: check_mqtt_docs.py DOCS_DIR"""
import json
import re
import sys

text = open(sys.argv[1] + "/mqtt.md", encoding="utf-8").read()
faults = []
flow_text = re.search(r"```json\n(.*?)```", text, re.S)
if not flow_text:
    sys.exit("mqtt.md: no Node-RED flow")
flow = json.loads(flow_text.group(1))
ids = {n["id"] for n in flow}
for n in flow:
    for outputs in n.get("wires", []):
        for target in outputs:
            if target not in ids:
                faults.append(f"node {n['id']} wires to {target}, no node of the flow")
    if n["type"] != "mqtt-broker" and n.get("broker") and n["broker"] not in ids:
        faults.append(f"node {n['id']} names broker {n['broker']}, no node of the flow")
ins = [n for n in flow if n["type"] == "mqtt in"]
outs = [n for n in flow if n["type"] == "mqtt out"]
state = re.compile(r"^talvex28/[A-Za-z0-9_-]+/state$")
command = re.compile(r"^talvex28/[A-Za-z0-9_-]+/relay/[1-4]/set$")
if not any(state.match(n["topic"]) and n.get("datatype") == "json" for n in ins):
    faults.append("no mqtt in node reads a unit's state topic as JSON")
if not any(command.match(n["topic"]) for n in outs):
    faults.append("no mqtt out node writes a relay's command topic")
for n in outs:
    if n.get("retain") not in ("false", False):
        faults.append(f"mqtt out node {n['id']} retains its commands, which the bridge ignores")
acl = re.search(r"user talvex28\n((?:    topic .*\n)+)", text)
if not acl or "topic readwrite talvex28/#" not in acl.group(1) or "homeassistant/#" not in acl.group(1):
    faults.append("the ACL does not let the bridge's user write talvex28/# and homeassistant/#")
for f in faults:
    print("mqtt.md: " + f)
print(f"{len(faults)} faults")
sys.exit(1 if faults else 0)
