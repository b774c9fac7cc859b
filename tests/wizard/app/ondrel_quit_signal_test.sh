#!/usr/bin/env bash
# Ondrel takes SIGTERM (a desktop session's logout) and SIGINT (Ctrl-C) as a quit: the
# close button's quit and shutdown in their order, the desktop-host restore step, exit
# status 0, every process it started gone with it (its web view's WebKit child and
# WebKit's own helpers), and a pending upload left for the next start. The SIGTERM comes
# while Ondrel, signed in to the stand-in service, has just asked the service about that
# upload to offer it again; the SIGINT on an Ondrel without a service. An Ondrel killed
# outright (SIGKILL, as a crash would end it) has no shutdown, but nothing it started
# outlives it either, and the pending upload stays. Runs on a display (tools/with_xvfb.sh).
#
#   ondrel_quit_signal_test.sh ONDREL STANDIN_ACCOUNT
set -euo pipefail
ondrel="$1"
standin="$2"
standin_pid=""
scratch=$(mktemp -d)
pid=""
family=()
cleanup() {
  exec 4>&- 2> /dev/null || true
  [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true
  [ -n "$standin_pid" ] && kill "$standin_pid" 2> /dev/null || true
  for left in "${family[@]}"; do kill -9 "$left" 2> /dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
log=""
fail() { echo "ondrel_quit_signal_test: $*" >&2; [ -n "$log" ] && [ -f "$log" ] && tail -n 40 "$log" >&2; exit 1; }

wait_for() { # CONDITION...: up to 120 s
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
logged() { grep -aqxF "$2" "$1"; }
in_order() {
  local file="$1"; shift
  local at=0 line found
  for line in "$@"; do
    found=$(grep -anxF -- "$line" "$file" | cut -d: -f1 | awk -v after="$at" '$1 > after { print; exit }')
    [ -n "$found" ] || fail "'$line' missing, or not after line $at"
    at=$found
  done
}
# A process that has ended but is not yet waited for is a zombie: gone for this test.
alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2> /dev/null)" != Z ]; }
# The processes below PID, from /proc's parent links.
descendants() {
  local parent="$1" child
  for child in $(awk -v p="$parent" '{ if ($4 == p) print $1 }' /proc/[0-9]*/stat 2> /dev/null); do
    echo "$child"
    descendants "$child"
  done
}
web_view_child_started() {
  local child
  for child in $(descendants "$pid"); do
    tr '\0' ' ' < "/proc/$child/cmdline" 2> /dev/null | grep -q -- "--juce-gtkwebkitfork-child" && return 0
  done
  return 1
}
none_alive() { local p; for p in "$@"; do alive "$p" && return 1; done; return 0; }

for signal in TERM INT KILL; do
  home="$scratch/$signal/home"
  library="$home/.local/share/RezovErizo"
  mkdir -p "$library" "$scratch/$signal/run"
  chmod 700 "$scratch/$signal/run"
  log="$scratch/$signal/ondrel.log"

  # Run in a subshell of its own, which becomes the program: its pid is the program's.
  in_home() {
    exec env -u XDG_DOCUMENTS_DIR -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
        XDG_RUNTIME_DIR="$scratch/$signal/run" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" "$@"
  }
  service="http://127.0.0.1:9"
  owner=0123abcd
  if [ "$signal" = TERM ]; then
    # Signed in to the stand-in, which holds the interrupted measurement, still uploading.
    mkfifo "$scratch/standin.in"
    (in_home "$standin" --measurement m-new --uploading m-interrupted --email listener@example.com --sign-in \
        --request-log "$scratch/requests.log") < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
    standin_pid=$!
    exec 4> "$scratch/standin.in"
    wait_for [ -s "$scratch/standin.out" ] || fail "the stand-in service did not start: $(cat "$scratch/standin.err")"
    service=$(head -n 1 "$scratch/standin.out")
    owner=$(printf '%s' listener@example.com | sha256sum | cut -d' ' -f1)
  fi

  # An upload an earlier run did not finish: its record and its recording.
  recording="$home/.cache/RezovErizo/RezovErizoWizard/Sessions/interrupted-session/Positions/000000.wav"
  mkdir -p "$(dirname "$recording")"
  head -c 4096 /dev/urandom > "$recording"
  printf '{"version":1,"measurementId":"m-interrupted","baseUrl":"%s","userEmailHash":"%s",\r\n"files":[{"localPath":"%s","serverBasename":"000000.wav","positionId":"p1","channelName":"L","sizeBytes":4096,"mtimeMs":%s,"uploaded":false}]}\r\n' \
    "$service" "$owner" "$recording" "$(date -r "$recording" +%s%3N)" > "$library/pending-upload.json"
  cp "$library/pending-upload.json" "$scratch/$signal/manifest.before"

  (in_home REZOVERIZO_SERVICE_URL="$service" REZOVERIZO_WIZARD_LOG_TO_STDERR=1 "$ondrel") > /dev/null 2> "$log" 4>&- &
  pid=$!
  wait_for logged "$log" "I/AUDIO Main window created and visible" || fail "SIG$signal: no window"
  wait_for web_view_child_started || fail "SIG$signal: the web view's WebKit child did not start"
  if [ "$signal" = TERM ]; then
    wait_for grep -qx "GET /api/measurements/m-interrupted" "$scratch/requests.log" \
      || fail "SIGTERM: the wizard did not ask the service about the pending upload"
  fi
  mapfile -t family < <(descendants "$pid")

  kill -s "$signal" "$pid"
  wait_for none_alive "$pid" || fail "SIG$signal: Ondrel did not end within 120 s"
  status=0
  { wait "$pid"; } 2> /dev/null || status=$?
  exited="$pid"
  pid=""
  if [ "$signal" = KILL ]; then
    [ "$status" = 137 ] || fail "SIGKILL: Ondrel ended with $status, not by the signal"
  else
    [ "$status" = 0 ] || fail "SIG$signal: Ondrel ended with $status, not through its shutdown"
  fi
  [ "$signal" = KILL ] || in_order "$log" \
    "I/STATE Quit requested: SIG$signal received" \
    "I/STATE Quit requested: systemRequestedQuit() — hiding window, then releasing audio device" \
    "I/STATE Quit requested: calling JUCE quit()" \
    "I/STATE JUCE shutdown(): clearing main window and look-and-feel" \
    "I/STATE JUCE shutdown(): main window released (WebWizardController destroyed)" \
    "I/STATE JUCE shutdown(): Tessaly Desktop restore step done, lease released" \
    "I/STATE JUCE shutdown(): look-and-feel cleared; returning to JUCE" \
    "I/STATE VelkoWebWizardApplication: destructor entered (remaining members tear down next)"
  # Its processes end with it; WebKit's helpers may take a moment after their parent.
  wait_for none_alive "${family[@]}" \
    || fail "SIG$signal: left running after Ondrel $exited ended: $(for p in "${family[@]}"; do alive "$p" && tr '\0' ' ' < "/proc/$p/cmdline" && echo; done)"
  ended=${#family[@]}
  family=()
  cmp -s "$library/pending-upload.json" "$scratch/$signal/manifest.before" || fail "SIG$signal: the pending upload's record changed or went"
  [ -f "$recording" ] || fail "SIG$signal: the pending upload's recording went"
  if [ -n "$standin_pid" ]; then
    exec 4>&-
    wait "$standin_pid" || fail "the stand-in service failed: $(cat "$scratch/standin.err")"
    standin_pid=""
  fi
  echo "ondrel_quit_signal_test: SIG$signal: its $ended processes ended with it"
done
echo "ondrel_quit_signal_test: passed"
