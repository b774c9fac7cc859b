#!/usr/bin/python3
"""Reads a session_metadata.json as an outside program would and prints what it found as
one JSON line: whether every line ends in CR LF, the member order of each object (by its
path, "." for the top level) and the document itself."""
import json
import sys

raw = open(sys.argv[1], "rb").read()
lines = raw.split(b"\n")
crlf = all(line.endswith(b"\r") for line in lines[:-1]) and b"\r\n" in raw

orders = {}


def walk(value, path):
    # Objects come as lists of (key, value) tuples; arrays stay lists of anything else.
    if isinstance(value, list) and value and all(isinstance(p, tuple) for p in value):
        orders[path or "."] = [k for k, _ in value]
        return {k: walk(v, path + "/" + k if path else k) for k, v in value}
    if isinstance(value, list):
        return [walk(v, path + "[]") for v in value]
    return value


document = walk(json.loads(raw.decode("utf-8"), object_pairs_hook=lambda pairs: list(pairs)), "")
print(json.dumps({"crlf": crlf, "orders": orders, "document": document}))
