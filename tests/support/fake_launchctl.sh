#!/bin/sh
# A launchctl that answers from a plan, for the launcher's tests. $FAKE_LAUNCHCTL_DIR holds
# "plan": one line per answer, "<verb> <exit code> [text...]", "<verb> <exit code> bytes <n>"
# (n bytes of output) or "<verb> hang" (never exits). The n-th call of a verb takes the
# n-th line of that verb (the last one when there are fewer); a verb without a line exits
# 0. Every call is appended to "calls", its arguments on one line, and its process id to
# "pids".
set -f
dir=${FAKE_LAUNCHCTL_DIR:?}
verb=$1
count=$(grep -ac "^$verb\( \|\$\)" "$dir/calls" 2>/dev/null)
echo "$*" >> "$dir/calls"
echo $$ >> "$dir/pids"

lines=$(grep -a "^$verb " "$dir/plan" 2>/dev/null)
[ -n "$lines" ] || exit 0
line=$(printf '%s\n' "$lines" | sed -n "$((count + 1))p")
[ -n "$line" ] || line=$(printf '%s\n' "$lines" | tail -n 1)

set -- $line
shift
if [ "$1" = hang ]; then
  exec sleep 600
fi
code=$1
shift
if [ "${1:-}" = bytes ]; then
  head -c "$2" /dev/zero | tr '\0' x
elif [ $# -gt 0 ]; then
  echo "$*"
fi
exit "$code"
