#!/usr/bin/env bash
# Ondrel itself on a display, with its log on standard error: start-up in its order
# (an owed desktop-host record recovered, consent written on the first start), the
# window's size, a second launch handing over to the minimised first one, and the close
# button running quit, then shutdown, then the destructor through the parked logger. A
# second start finds consent "no" kept and an old owed record deleted.
# Runs on a display (tools/with_xvfb.sh, 1280x1024).
#
#   ondrel_lifecycle_test.sh ONDREL X_WINDOW_TOOL
set -euo pipefail
ondrel="$1"
xtool="$2"
scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "ondrel_lifecycle_test: $*" >&2; [ -f "$scratch/first.log" ] && tail -n 40 "$scratch/first.log" >&2; exit 1; }
title="Velko Audio Wizard"

home="$scratch/home"
library="$home/.local/share/RezovErizo"
consent="$home/.config/RezovErizo/crash_consent.txt"
mkdir -p "$home" "$library" "$scratch/run"
chmod 700 "$scratch/run"
run_ondrel() { # LOG: Ondrel in the scratch home, its standard error in LOG
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
           XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
    unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
    # No system bus: sleep and wake are not watched.
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus"
    export REZOVERIZO_SERVICE_URL="http://127.0.0.1:9" REZOVERIZO_WIZARD_LOG_TO_STDERR=1
    exec "$ondrel"
  ) > /dev/null 2> "$1"
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
owed_record() { # AGE_MS
  local written=$(( $(now_ms) - $1 ))
  printf '{"v":1,"hold_id":"hold-41","wizard_pid":777,"wizard_start_epoch_ms":%s,"written_epoch_ms":%s}' \
    "$(( written - 5000 ))" "$written" > "$library/vasq-restore-owed.json"
}
wait_for() { # CONDITION...: up to 120 s
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
logged() { grep -aqxF "$2" "$1"; }
# The lines, each after the one before it, in the log (other lines may come between).
in_order() {
  local log="$1"; shift
  local at=0 line found
  for line in "$@"; do
    found=$(grep -anxF -- "$line" "$log" | cut -d: -f1 | awk -v after="$at" '$1 > after { print; exit }')
    [ -n "$found" ] || fail "'$line' missing, or not after line $at"
    at=$found
  done
}
running() { kill -0 "$pid" 2> /dev/null; }
# The close button, pressed again while the window stays: a close that reaches a window still
# settling in on a loaded machine is not heard.
close_window() {
  for _ in $(seq 12); do
    "$xtool" close "$title" > /dev/null 2>&1 || true
    for _ in $(seq 100); do
      # An ended process stays a zombie until it is waited for.
      if ! running || [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2> /dev/null)" = Z ]; then return 0; fi
      sleep 0.1
    done
  done
}

# --- First start: an owed record from a minute ago, no consent file.
"$xtool" manage -
owed_record 60000
run_ondrel "$scratch/first.log" &
pid=$!
wait_for logged "$scratch/first.log" "I/AUDIO Main window created and visible" || fail "no window: $(tail -5 "$scratch/first.log")"
in_order "$scratch/first.log" \
  "I/STATE Vasq handshake: owed record found (hold_id=hold-41, wizard_pid=777) - asking Vasq for its hold" \
  "I/STATE Power events: the NSWorkspace sleep / wake observers could not be added; sleep and wake are not recorded this run" \
  "I/AUDIO Audio system initialized, creating auth service..." \
  "I/AUDIO Auth service created, creating upload/sweep managers..." \
  "I/GEN Telemetry: on (production server)" \
  "I/UI UploadManager created with base URL: http://127.0.0.1:9" \
  "I/AUDIO SweepResourceManager initialized" \
  "I/AUDIO Creating main window..." \
  "I/AUDIO Main window created and visible" \
  "I/DEVICE Mac mic TCC: no system prompt (already Authorized)"
wait_for logged "$scratch/first.log" "I/STATE Vasq handshake: Status -> not_serving (not held) - owed record deleted" \
  || fail "no recovery outcome"
[ ! -e "$library/vasq-restore-owed.json" ] || fail "the recovered owed record is still there"
[ "$(tr -d '[:space:]' < "$consent")" = yes ] || fail "consent is '$(cat "$consent")', not yes"

[ "$("$xtool" geometry "$title")" = 1100x765 ] || fail "window $("$xtool" geometry "$title"), not 1100x765"

# --- A second launch while the window is minimised.
"$xtool" iconify "$title"
wait_for [ "$("$xtool" viewable "$title")" = no ] || fail "the window did not go"
status=0
run_ondrel "$scratch/second.log" || status=$?
[ "$status" = 0 ] || fail "the second launch ended with $status"
! grep -aq "Creating main window\|AudioDeviceManager\|Audio system initialized" "$scratch/second.log" \
  || fail "the second launch made its own: $(cat "$scratch/second.log")"
# The first instance saw its window minimised and restored it. (Whether the server maps
# it again is a window manager's business; there is none here.)
wait_for logged "$scratch/first.log" "I/STATE Another launch: window restored and brought to the front" \
  || fail "the second launch was not heard"
[ "$("$xtool" count "$title")" = 1 ] || fail "$("$xtool" count "$title") windows"
running || fail "the first instance ended"

# --- The close button.
close_window
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "Ondrel ended with $status"
in_order "$scratch/first.log" \
  "I/STATE Quit requested: systemRequestedQuit() — hiding window, then releasing audio device" \
  "I/STATE Quit requested: calling JUCE quit()" \
  "I/STATE JUCE shutdown(): clearing main window and look-and-feel" \
  "I/STATE JUCE shutdown(): main window released (WebWizardController destroyed)" \
  "I/STATE JUCE shutdown(): Tessaly Desktop restore step done, lease released" \
  "I/STATE JUCE shutdown(): look-and-feel cleared; returning to JUCE" \
  "I/STATE VelkoWebWizardApplication: destructor entered (remaining members tear down next)"
# Nothing is held or owed at this exit: no restore is sent.
! grep -aq "exit Restore" "$scratch/first.log" || fail "an exit restore without a hold"

# --- Second start: consent "no" stays, an owed record older than 7 days goes.
printf 'no\n' > "$consent"
owed_record $(( 8 * 24 * 3600 * 1000 ))
run_ondrel "$scratch/again.log" &
pid=$!
wait_for logged "$scratch/again.log" "I/AUDIO Main window created and visible" || fail "no window the second time"
logged "$scratch/again.log" "I/STATE Vasq handshake: owed record older than 7 days - deleted" || fail "old record not reported"
logged "$scratch/again.log" "I/GEN Telemetry: on (production server), no diagnostics consent" || fail "telemetry line"
[ ! -e "$library/vasq-restore-owed.json" ] || fail "the old owed record is still there"
[ "$(cat "$consent")" = no ] || fail "consent 'no' was rewritten: $(cat "$consent")"
close_window
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "Ondrel ended with $status the second time"
echo "ondrel_lifecycle_test: passed"
