#!/usr/bin/env python3
"""The plug-in's own accounting of its memory, read from a running host process.

    bench/memory_ledger.py PID

Every build of the plug-in loaded in a process mirrors its instances' memory into the
process's share registry (src/plugin/snapshots/share/share_layout.h): per instance a budget
row with its live engine's bytes, its calibration cache's charged bytes and its resident
engines' bytes, and a table of the read-only shared blocks (the parsed calibrations the
caches hold) with their sizes. This reads them through /proc/PID/mem, without stopping the
process (a reader of another process's memory needs the right to trace it: the same user
under Yama's ptrace_scope 0, or root), and prints one line of MB figures (MB of 2^20 bytes,
as the kernel's VmRSS in kB / 1024):

    engine=E resident=R cache=C blocks=B rows=N

engine, resident and cache are the sums over the registry's rows in use (cache: the charged
bytes, each shared block charged to one row); blocks is the bytes of the shared blocks held
(filling, or ready with a reference), what the budget counts. Exit status 1 with a line on
standard error when no registry is found (the plug-in not loaded, or no right to read).
"""
import struct
import sys

REGISTRY_MAGIC = b"QRXREGN1"
HEADER = struct.Struct("<8sIIQQ128sQQIIIIIIQQQ")  # the registry header, 224 bytes
ROW = struct.Struct("<QQQQ32x")                   # id, engine, charged cache, resident
SLOT = struct.Struct("<IIq32x16xQQQQ32x")         # state, generation, references, tag, address, size, mapped
BLOCK_FILLING, BLOCK_READY = 1, 2


def mappings(pid):
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            yield start, end, fields[1], fields[5] if len(fields) > 5 else ""


def read(mem, address, length):
    try:
        mem.seek(address)
        return mem.read(length)
    except OSError:
        return b""


def find_registry(pid, mem):
    # The mapped registry starts a private mapping of its own; the fallback lives in a
    # library's writable data, on an 8-byte boundary.
    candidates = list(mappings(pid))
    for start, _, perms, name in candidates:
        if perms.startswith("rw") and name == "" and read(mem, start, 8) == REGISTRY_MAGIC:
            return start
    for start, end, perms, name in candidates:
        if perms.startswith("rw") and name.endswith(".so") and end - start <= 64 << 20:
            data = read(mem, start, end - start)
            at = data.find(REGISTRY_MAGIC)
            while at >= 0:
                if at % 8 == 0:
                    return start + at
                at = data.find(REGISTRY_MAGIC, at + 1)
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: memory_ledger.py PID")
    pid = int(sys.argv[1])
    try:
        mem = open("/proc/%d/mem" % pid, "rb", buffering=0)
    except OSError as error:
        sys.exit("memory_ledger: cannot read the memory of process %d: %s" % (pid, error.strerror))
    with mem:
        base = find_registry(pid, mem)
        if base is None:
            sys.exit("memory_ledger: no share registry in process %d" % pid)
        header = HEADER.unpack(read(mem, base, HEADER.size))
        row_offset, slot_offset = header[6], header[7]
        committed_rows, committed_slots = header[11], header[12]
        engine = resident = cache = rows = 0
        table = read(mem, base + row_offset, committed_rows * ROW.size)
        for i in range(len(table) // ROW.size):
            stamp, engine_bytes, cache_bytes, resident_bytes = ROW.unpack_from(table, i * ROW.size)
            if stamp == 0:
                continue
            rows += 1
            engine += max(0, engine_bytes)
            cache += max(0, cache_bytes)
            resident += max(0, resident_bytes)
        blocks = 0
        table = read(mem, base + slot_offset, committed_slots * SLOT.size)
        for i in range(len(table) // SLOT.size):
            state, _, references, _, _, size, _ = SLOT.unpack_from(table, i * SLOT.size)
            if state == BLOCK_FILLING or (state == BLOCK_READY and references > 0):
                blocks += size
    mb = lambda value: "%.0f" % (value / 1048576)
    print("engine=%s resident=%s cache=%s blocks=%s rows=%d" % (mb(engine), mb(resident), mb(cache), mb(blocks), rows))


if __name__ == "__main__":
    main()
