#!/usr/bin/env python3
"""Writes each shell block of a Markdown file that the README check runs into a folder of its own.

    readme_blocks.py README FOLDER

A shell block is a fenced block opened by a line "```sh". The check runs every one of them,
except a block whose opening fence directly follows a line

    <!-- not run by the README check: REASON -->

(a block that needs hardware, a desktop session or root, or one that runs until it is
stopped). Each block goes to FOLDER/NNN.sh, NNN its opening fence's line number (three digits
or more), and this prints one line per block: "run LINE" or "skip LINE REASON". A shell
block left open at the end of the file, a marker that is not followed by a shell block, or
a file without a single block to run is an error (exit status 1), so that a README whose
blocks this no longer finds fails the check instead of passing it with nothing run."""

import re
import sys

MARKER = re.compile(r"^<!-- not run by the README check: (\S(?:.*\S)?) -->$")
OPENING = re.compile(r"^```sh\s*$")
FENCE = re.compile(r"^```")


def blocks(lines):
    """(opening line number, reason or None, body lines) of each shell block, in order."""
    found = []
    reason, marker_line = None, 0
    shell = None  # the shell block being read
    other = 0     # the opening line of another kind of block being passed over (text, a configuration)
    for number, line in enumerate(lines, start=1):
        if shell is not None:
            if FENCE.match(line):
                found.append(shell)
                shell = None
            else:
                shell[2].append(line)
        elif other:
            if FENCE.match(line):
                other = 0
        elif OPENING.match(line):
            shell = (number, reason, [])
            reason = None
        elif reason is not None:
            raise ValueError("line %d: the marker is not followed by a shell block" % marker_line)
        elif FENCE.match(line):
            other = number
        elif MARKER.match(line):
            reason, marker_line = MARKER.match(line).group(1), number
    if shell is not None:
        raise ValueError("line %d: a shell block that is never closed" % shell[0])
    if other:
        raise ValueError("line %d: a block that is never closed" % other)
    if reason is not None:
        raise ValueError("line %d: the marker is not followed by a shell block" % marker_line)
    return found


def main():
    if len(sys.argv) != 3:
        print("usage: readme_blocks.py README FOLDER", file=sys.stderr)
        return 2
    readme, folder = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as source:
        lines = source.read().split("\n")
    try:
        found = blocks(lines)
    except ValueError as fault:
        print("readme_blocks: %s: %s" % (readme, fault), file=sys.stderr)
        return 1
    if not any(reason is None for _, reason, _ in found):
        print("readme_blocks: %s holds no shell block to run" % readme, file=sys.stderr)
        return 1
    for number, reason, body in found:
        if reason is None:
            with open("%s/%03d.sh" % (folder, number), "w", encoding="utf-8") as block:
                block.write("\n".join(body) + "\n")
            print("run %d" % number)
        else:
            print("skip %d %s" % (number, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main())
