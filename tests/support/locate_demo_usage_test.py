#!/usr/bin/python3
"""locate_demo refuses an argument it cannot read (its usage on standard error, exit 2) and
takes the ones it reads: no argument, a place (x y in metres) and --zc, in any order.

Usage: locate_demo_usage_test.py LOCATE_DEMO
"""

import subprocess
import sys

program = sys.argv[1]
failures = []

refused = [
    ["abc"],
    ["--help"],
    ["0.5"],
    ["0.5", "0.6", "0.7"],
    ["0.5", "abc"],
    ["0.5x", "0.6"],
    ["nan", "0.6"],
    ["0.5", "inf"],
    ["--zc", "--zc"],
    ["--zx"],
    [""],
]
for arguments in refused:
    done = subprocess.run([program, *arguments], capture_output=True, text=True, timeout=120)
    if done.returncode != 2 or not done.stderr.startswith("usage: locate_demo [x y] [--zc]") or done.stdout:
        failures.append("%r: exit %d, stdout %r, stderr %r (expected the usage on stderr and exit 2)"
                        % (arguments, done.returncode, done.stdout, done.stderr))

# Read and run: the line says where the microphone truly stands (found or not, which the room's
# run decides: exit 0 or 1).
taken = [
    ([], "0.420, 0.610"),
    (["0.3", "-0.25"], "0.300, -0.250"),
    (["--zc", "0.5", "0.5"], "0.500, 0.500"),
]
for arguments, place in taken:
    done = subprocess.run([program, *arguments], capture_output=True, text=True, timeout=600)
    if done.returncode not in (0, 1) or not done.stdout.startswith("locate: true (%s) m" % place):
        failures.append("%r: exit %d, stdout %r, stderr %r" % (arguments, done.returncode, done.stdout, done.stderr[-500:]))

for failure in failures:
    print("locate_demo_usage_test: " + failure, file=sys.stderr)
sys.exit(1 if failures else 0)
