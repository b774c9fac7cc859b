# Multicast DNS answers about knobs, written by dnspython (with a few bytes patched by
# hand where a case needs a malformed name), one "case-name hex" line each, for the
# Wi-Fi carrier's reply parser.
import dns.flags
import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset

SERVICE = '_doridazir._oru.local.'


def instance(n):
    return 'velko-knob-%06x.%s' % (n, SERVICE)


def host(n):
    return 'velko-knob-%06x.local.' % n


def response():
    m = dns.message.Message(id=0)
    m.flags = dns.flags.QR | dns.flags.AA
    return m


def add(section, name, rdtype, *texts):
    section.append(dns.rrset.from_text(name, 120, 'IN', rdtype, *texts))


def srv(n, port, target=None):
    return '0 0 %d %s' % (port, target or host(n))


def wire(m):
    return m.to_wire()


cases = {}

# SRV before PTR, A in the additional section
m = response()
add(m.answer, instance(1), 'SRV', srv(1, 7001))
add(m.answer, instance(1), 'TXT', '"proto=2" "pairing=1"')
add(m.answer, SERVICE, 'PTR', instance(1))
add(m.additional, host(1), 'A', '10.1.2.3')
cases['srv-first'] = wire(m)

# SRV without an address record
m = response()
add(m.answer, SERVICE, 'PTR', instance(2))
add(m.answer, instance(2), 'SRV', srv(2, 7002))
cases['no-address'] = wire(m)

# nine instances: the ninth is ignored
m = response()
for n in range(1, 10):
    add(m.answer, instance(n), 'SRV', srv(n, 7000 + n))
cases['nine-instances'] = wire(m)

# seventeen address records: the seventeenth (the instance's own) is ignored
m = response()
add(m.answer, instance(3), 'SRV', srv(3, 7003))
for n in range(16):
    add(m.additional, 'other-%d.local.' % n, 'A', '10.0.0.%d' % n)
add(m.additional, host(3), 'A', '10.3.3.3')
cases['seventeen-a'] = wire(m)

# an owner name that points at itself drops the whole datagram
m = response()
add(m.answer, instance(4), 'SRV', srv(4, 7004))
data = bytearray(wire(m))
owner = 12
data[owner:owner + 2] = bytes([0xC0, owner])
cases['self-pointer-owner'] = bytes(data)

# a forward pointer in one SRV target voids only that record
m = response()
add(m.answer, instance(5), 'SRV', srv(5, 7005, 'x' * 10 + '.local.'))
add(m.answer, instance(6), 'SRV', srv(6, 7006))
data = bytearray(wire(m))
target = data.find(b'\x0axxxxxxxxxx')
data[target:target + 2] = bytes([0xC0, min(len(data) - 2, 0xFF)])
cases['forward-pointer-target'] = bytes(data)

for name, data in cases.items():
    print(name, data.hex())
