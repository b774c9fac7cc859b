#!/usr/bin/python3
"""A knob's multicast DNS answer without avahi-daemon, for the Wi-Fi carrier's query tests.

Listens on 224.0.0.251:5353 on the given interface address and answers every question for
the knob service, as a legacy unicast reply to the asker's address and port, with the
knob's PTR, SRV, TXT and A records (written by dnspython). Prints "ready" once listening,
then one line per question: "query CLASS ID" (CLASS in hex, 8001 when the unicast-response
bit is set).

Usage: knob_mdns_responder.py INTERFACE_ADDRESS PORT [INSTANCE [TXT...]]
(TXT: further key=value strings of the TXT record, such as "pairing=1")
"""
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.rrset

address = sys.argv[1]
port = int(sys.argv[2])
instance = sys.argv[3] if len(sys.argv) > 3 else "velko-knob-a1b2c3"
txt = " ".join('"%s"' % t for t in ["proto=2", "protomax=2", "st=free", "fw=2.3.45"] + sys.argv[4:])
service = "_doridazir._oru.local."
full = instance + "." + service
host = instance + ".local."

listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", 5353))
membership = socket.inet_aton("224.0.0.251") + socket.inet_aton(address)
listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
print("ready", flush=True)

while True:
    data, source = listener.recvfrom(2048)
    if len(data) < 12 or data[2] & 0x80:
        continue
    try:
        query = dns.message.from_wire(data)
    except Exception:
        continue
    if not query.question or str(query.question[0].name).lower() != service:
        continue
    klass = struct.unpack(">H", data[-2:])[0]
    print("query %04x %d" % (klass, query.id), flush=True)
    reply = dns.message.Message(id=query.id)
    reply.flags = dns.flags.QR | dns.flags.AA
    reply.answer.append(dns.rrset.from_text(service, 120, "IN", "PTR", full))
    reply.additional.append(dns.rrset.from_text(full, 120, "IN", "SRV", "0 0 %d %s" % (port, host)))
    reply.additional.append(dns.rrset.from_text(full, 120, "IN", "TXT", txt))
    reply.additional.append(dns.rrset.from_text(host, 120, "IN", "A", address))
    listener.sendto(reply.to_wire(), source)
