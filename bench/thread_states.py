#!/usr/bin/python3
"""Samples the threads of a process from /proc for a while and prints, per thread (by name, the
scheduling class and real-time priority beside it), the share of samples in each state and kernel
wait (wchan), most frequent first, and the CPU time each used meanwhile: where a real-time thread
waits, and who runs meanwhile.

usage: bench/thread_states.py PID SECONDS INTERVAL
"""
import collections
import os
import sys
import time

POLICIES = {0: "OTHER", 1: "FIFO", 2: "RR", 3: "BATCH", 5: "IDLE"}


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def sample(pid):
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        stat = read("/proc/%d/task/%s/stat" % (pid, tid))
        if stat is None:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        state, ticks = fields[0], int(fields[11]) + int(fields[12])
        priority, policy = int(fields[37]), int(fields[38])
        wchan = (read("/proc/%d/task/%s/wchan" % (pid, tid)) or "?").strip() or "-"
        out[tid] = (name, POLICIES.get(policy, str(policy)), priority, state, wchan, ticks)
    return out


def main():
    pid, seconds, interval = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    counts = collections.defaultdict(collections.Counter)
    first, last, label = {}, {}, {}
    end = time.monotonic() + seconds
    samples = 0
    while time.monotonic() < end:
        for tid, (name, policy, priority, state, wchan, ticks) in sample(pid).items():
            counts[tid][state + " " + wchan] += 1
            first.setdefault(tid, ticks)
            last[tid] = ticks
            label[tid] = "%s [%s %d]" % (name, policy, priority)
        samples += 1
        time.sleep(interval)
    hz = os.sysconf("SC_CLK_TCK")
    # Threads of one name together; the real-time ones first.
    groups = collections.defaultdict(list)
    for tid in counts:
        groups[label[tid]].append(tid)
    for name in sorted(groups, key=lambda n: ("FIFO" not in n and "RR" not in n, n)):
        tids = groups[name]
        total = collections.Counter()
        for tid in tids:
            total.update(counts[tid])
        seen = sum(total.values())
        cpu = sum(last[t] - first[t] for t in tids) / hz
        parts = ", ".join("%s %.0f%%" % (what, 100.0 * n / seen) for what, n in total.most_common(4))
        print("%s x%d, %.2f s CPU: %s" % (name, len(tids), cpu, parts))
    print("(%d samples)" % samples)


if __name__ == "__main__":
    main()
