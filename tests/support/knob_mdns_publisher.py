#!/usr/bin/python3
"""A knob's DNS-SD announcement on an avahi-daemon, for the knob watcher's tests.

avahi-publish refuses the knob's service type, so the records go in raw through the
daemon's D-Bus EntryGroup.AddRecord: PTR for the service, SRV to the knob's host, its TXT
record and the host's A record. Reads one command per line on standard input and answers
each with one line ("ok" or "error: ..."):

  publish PORT ADDRESS TXT...   announce the knob (TXT strings as key=value words)
  txt TXT...                    replace the TXT record (the others stay)
  withdraw                      take the announcement away
Usage: knob_mdns_publisher.py BUS_ADDRESS [INSTANCE [HOST]]
"""
import socket
import struct
import sys

import dbus

bus_address = sys.argv[1]
instance = sys.argv[2] if len(sys.argv) > 2 else "velko-knob-a1b2c3"
host = sys.argv[3] if len(sys.argv) > 3 else "velko-knob-a1b2c3.local"
service_name = "_doridazir._oru.local"
full_name = instance + "." + service_name

bus = dbus.bus.BusConnection(bus_address)
server = dbus.Interface(bus.get_object("org.freedesktop.Avahi", "/"), "org.freedesktop.Avahi.Server")
group = None      # PTR, SRV and A
txt_group = None  # the TXT record alone, so that replacing it withdraws nothing else
state = {}

TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_SRV = 1, 12, 16, 33


def wire_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def txt_data(strings):
    return b"".join(bytes([len(s)]) + s.encode() for s in strings) or b"\0"


def add(records_group, name, record_type, data):
    records_group.AddRecord(dbus.Int32(-1), dbus.Int32(0), dbus.UInt32(0), name, dbus.UInt16(1),
                            dbus.UInt16(record_type), dbus.UInt32(120),
                            dbus.Array([dbus.Byte(b) for b in data], signature="y"))


def new_group():
    return dbus.Interface(bus.get_object("org.freedesktop.Avahi", server.EntryGroupNew()),
                          "org.freedesktop.Avahi.EntryGroup")


def announce_txt():
    global txt_group
    if txt_group is not None:
        txt_group.Free()
    txt_group = new_group()
    add(txt_group, full_name, TYPE_TXT, txt_data(state["txt"]))
    txt_group.Commit()


def announce():
    global group
    withdraw()
    announce_txt()
    group = new_group()
    add(group, host, TYPE_A, socket.inet_aton(state["address"]))
    add(group, full_name, TYPE_SRV, struct.pack(">HHH", 0, 0, state["port"]) + wire_name(host))
    add(group, service_name, TYPE_PTR, wire_name(full_name))
    group.Commit()


def withdraw():
    global group, txt_group
    for g in (group, txt_group):
        if g is not None:
            g.Free()
    group = txt_group = None


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    try:
        if words[0] == "publish":
            state = {"port": int(words[1]), "address": words[2], "txt": words[3:]}
            announce()
        elif words[0] == "txt":
            state["txt"] = words[1:]
            announce_txt()
        elif words[0] == "withdraw":
            withdraw()
        else:
            raise ValueError("unknown command " + words[0])
        print("ok", flush=True)
    except Exception as failure:  # the test reads the reason
        print("error: " + str(failure).replace("\n", " "), flush=True)
