#!/bin/sh
# An agent for the launchd stand-in's tests: appends its process id to the file named by
# its first argument, then waits (the test ends it).
echo $$ >> "$1"
exec sleep 300
