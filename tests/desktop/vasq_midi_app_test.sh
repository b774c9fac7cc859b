#!/usr/bin/env bash
# Tessaly Desktop's MIDI control on the simulated MIDI inputs that REZOVERIZO_SIMULATED_MIDI
# names: a file it cannot read stops it; otherwise the stored mapping is started, the inputs
# are seen, opened or refused with their log lines (a name's line break escaped), an entry it
# cannot read is reported and dropped from settings.json, and the inputs close at quit.
# Runs on a display (tools/with_xvfb.sh).
#
#   vasq_midi_app_test.sh TESSALY_DESKTOP X_WINDOW_TOOL
set -euo pipefail
app="$1"
xtool="$2"
scratch=$(mktemp -d)
. "$(dirname "$0")/../../tools/own_processes.sh"
cleanup() {
  kill_all_own
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "vasq_midi_app_test: $*" >&2; exit 1; }
title="Tessaly Desktop"

home="$scratch/home"
runtime="$scratch/run"
settings_dir="$home/.config/RezovErizo/Vasq"
mkdir -p "$settings_dir" "$runtime"
chmod 700 "$runtime"
run_app() { # OUT ARGS...: the host in the scratch home, standard output in OUT
  local out="$1"; shift
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
           XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$runtime"
    unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" REZOVERIZO_SERVICE_URL="http://127.0.0.1:9"
    cd "$scratch"
    exec "$app" "$@"
  ) > "$out" 2> "$out.err"
}
wait_for() { # CONDITION...: up to 120 s (a command, run again each time)
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
logged() { grep -aqF -- "$2" "$1" 2> /dev/null; }
log="$settings_dir/host.log"

"$xtool" manage -

# --- A file that cannot be read stops the program before anything else.
status=0
REZOVERIZO_SIMULATED_MIDI="$scratch/missing.json" run_app "$scratch/bad.out" --version || status=$?
[ "$status" = 1 ] || fail "a missing MIDI file ended with $status"
logged "$scratch/bad.out.err" "cannot use the simulated MIDI inputs: REZOVERIZO_SIMULATED_MIDI: cannot read $scratch/missing.json" \
  || fail "no reason given: $(cat "$scratch/bad.out.err")"

# --- Two inputs (one whose opens fail) and a stored mapping beside an entry of a newer version.
cat > "$scratch/midi.json" << 'JSON'
{"devices": [{"id": "sim:1", "name": "Desk\nfader", "greeting": ["B0 07 40"]},
             {"id": "sim:2", "name": "Busy", "failOpen": true}]}
JSON
cat > "$settings_dir/settings.json" << 'JSON'
{"midi": {"mappings": [{"target": "volume", "type": "cc7", "channel": 1, "number": 7},
                       {"target": "crossfade", "type": "cc7", "channel": 1, "number": 9}]}}
JSON
REZOVERIZO_SIMULATED_MIDI="$scratch/midi.json" VELKO_VASQ_DEBUG_LOG=1 run_app "$scratch/host.out" --no-tray &
host=$!
own "$host"
wait_for logged "$log" "[midi] device opened: Desk\\nfader [sim:1]" || fail "the input did not open: $(cat "$log")"
for line in "[midi] start: 1 mapping(s)" \
            "[midi] device seen: Desk\\nfader [sim:1]" \
            "[midi] device seen: Busy [sim:2]" \
            "[midi] open error: Busy [sim:2]: Could not open this MIDI device. Another application may be using it." \
            "[midi] midi: 1 stored entries not readable"; do
  wait_for logged "$log" "$line" || fail "no line '$line': $(cat "$log")"
done
wait_for [ "$("$xtool" viewable "$title" 2> /dev/null || echo no)" = yes ] || fail "no window"
for _ in $(seq 50); do
  "$xtool" close "$title" > /dev/null 2>&1 || true
  kill -0 "$host" 2> /dev/null || break
  sleep 0.2
done
wait "$host" || fail "the host ended with $?"
logged "$log" "[midi] device closed (stop): Desk\\nfader [sim:1]" || fail "the input did not close at quit: $(cat "$log")"
/usr/bin/python3 - "$settings_dir/settings.json" << 'PY' || fail "settings.json's midi: $(cat "$settings_dir/settings.json")"
import json, sys
midi = json.load(open(sys.argv[1]))["midi"]
assert list(midi) == ["devices", "mappings"], midi
assert [(d["id"], d["name"], d["occurrence"], d["enabled"]) for d in midi["devices"]] == [
    ("sim:1", "Desk\nfader", 0, True), ("sim:2", "Busy", 0, True)], midi
assert midi["mappings"] == [{"target": "volume", "type": "cc7", "channel": 1, "number": 7, "mode": "absolute",
                             "softTakeover": True, "device": ""}], midi
PY
echo "vasq_midi_app_test: ok"
