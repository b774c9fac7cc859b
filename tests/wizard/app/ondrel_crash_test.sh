#!/usr/bin/env bash
# Ondrel installs the crash handler first thing: once the Logs folder of its home
# appears, an abort of the program leaves a report with the wizard's tag and version,
# and the program ends by SIGABRT. Runs on a display (tools/with_xvfb.sh).
#
#   ondrel_crash_test.sh ONDREL
set -euo pipefail
ondrel="$1"
scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "ondrel_crash_test: $*" >&2; exit 1; }

home="$scratch/home"
logs="$home/.config/RezovErizo/Logs"
mkdir -p "$home"
(
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
  # A closed loopback port: nothing of the run reaches a real service.
  export REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
  exec "$ondrel"
) > "$scratch/ondrel.log" 2>&1 &
pid=$!
for _ in $(seq 1200); do
  [ -d "$logs" ] && break
  kill -0 "$pid" 2> /dev/null || fail "Ondrel ended before its Logs folder appeared: $(cat "$scratch/ondrel.log")"
  sleep 0.1
done
[ -d "$logs" ] || fail "no Logs folder appeared: $(cat "$scratch/ondrel.log")"

kill -ABRT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 134 ] || fail "Ondrel ended with status $status, not by SIGABRT: $(cat "$scratch/ondrel.log")"
report=$(find "$logs" -maxdepth 1 -name "RezovErizo_Wizard_*_crash.txt" | head -1)
[ -n "$report" ] || fail "no report of Wizard in $logs: $(ls -A "$logs")"
header=$(sed -n '3,4p' "$report")
[ "$header" = "Application: Wizard"$'\n'"App Build:   1.0.0341" ] || fail "report header '$header'"
grep -qx "Signal:      6 - SIGABRT (Abort)" "$report" || fail "$(cat "$report")"
[ "$(stat -c %a "$report")" = 600 ] || fail "the report is not readable by the user only"
echo "ondrel_crash_test: $(basename "$report")"
