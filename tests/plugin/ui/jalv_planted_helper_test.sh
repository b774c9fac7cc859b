#!/usr/bin/env bash
# Two local users made for the run: one watches a shared temporary folder (sticky, open to all,
# the other user's TMPDIR) and, for every file that appears in it, creates first each final name
# a program writing a helper there could rename to, as a program of its own
# (tests/support/helper_name_planter.py); the other opens the plug-in's editor in jalv.gtk3
# (tools/run_in_lv2_host.sh --ui, on a JACK server and an X server of its own), signed in by the
# stand-in service and with a calibration. The editor must show its page, the planted programs
# must never run, the user must have left no program of theirs in the shared folder, and WebKit's
# data folders in the home must not be named after a random helper name.
#
#   jalv_planted_helper_test.sh BUNDLES PROBE RUN_IN_LV2_HOST HOST_PRELOAD SCREENSHOT_DIR STANDIN_ACCOUNT
#                               MAKE_SAMPLE_CALIBRATION
# (run as the listening user with --while-running SHARED EVIDENCE from the tool's --then)
# Ends with status 77 (skipped), saying why, where it cannot make local users (not root, or no
# useradd).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
name=jalv_planted_helper_test

if [ "${1:-}" = --while-running ]; then
  shared="$2" evidence="$3"
  fail() { echo "$name: $*" >&2; tail -n 20 "$RUN_HOST_LOG" >&2; exit 1; }
  [ ! -e "$evidence/planted-ran" ] || fail "a planted program ran as user $(tr '\n' ' ' < "$evidence/planted-ran")"
  # Nothing the listener can run is left where another user can write.
  mine=$(find "$shared" -mindepth 1 -maxdepth 1 -user "$(id -u)" -type f -perm /111 -print)
  [ -z "$mine" ] || fail "programs of the listener in the shared temporary folder: $mine"
  random=$(find "$HOME/.cache" "$HOME/.local/share" -maxdepth 1 -name 'temp_*_juce_linux_subprocess' -print 2> /dev/null || true)
  [ -z "$random" ] || fail "WebKit's data folders are named after a random helper name: $random"
  echo "$name: no planted program ran; WebKit's data folders in the home: $(cd "$HOME" && ls -d .cache/* .local/share/* 2> /dev/null | tr '\n' ' ')"
  exit 0
fi

bundles="$1" probe="$2" tool="$3" preload="$4" shots="$5" standin="$6" sample="$7"
skip() { echo "$name: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "only root can make the two local users this run needs"
command -v useradd > /dev/null && command -v userdel > /dev/null || skip "no useradd/userdel on this machine"
command -v setpriv > /dev/null || skip "no setpriv on this machine"

scratch=$(mktemp -d)
chmod 755 "$scratch"
planter_pid="" standin_pid="" users=()
. "$here/../../../tools/own_processes.sh"
# A user name held by this run: the run's process id, so that a run that was killed before its
# clean-up leaves names that a later run recognises and removes.
user_prefix="rzv-"
remove_user() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    userdel "$1" 2> /dev/null && return 0
    id -u "$1" > /dev/null 2>&1 || return 0
    sleep 0.5 # the account files' lock, held by another account tool
  done
  echo "$name: could not remove the user $1" >&2
}
cleanup() {
  exec 4>&- 5>&- 2> /dev/null || true
  [ -z "$standin_pid" ] || stop_pid "$standin_pid" 20
  [ -z "$planter_pid" ] || stop_pid "$planter_pid" 20
  for user in "${users[@]}"; do remove_user "$user"; done
  rm -rf "$scratch"
}
trap cleanup EXIT
for stale in $(getent passwd | cut -d: -f1 | grep -E "^${user_prefix}(planter|listener)-[0-9]+$" || true); do
  kill -0 "${stale##*-}" 2> /dev/null || remove_user "$stale"
done
make_user() {
  local user="$1" attempt output
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    output=$(useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$user" 2>&1) && { users+=("$user"); return 0; }
    sleep 0.5 # the account files' lock, held by another account tool
  done
  skip "useradd could not make the user $user: $output"
}
planter="${user_prefix}planter-$$" listener="${user_prefix}listener-$$"
make_user "$planter"
make_user "$listener"
as_planter=(setpriv --reuid="$planter" --regid="$planter" --clear-groups)
as_listener=(setpriv --reuid="$listener" --regid="$listener" --clear-groups)

shared="$scratch/shared-tmp" evidence="$scratch/evidence" home="$scratch/home"
mkdir -p "$shared" "$evidence" "$home" "$scratch/run" "$scratch/out"
chmod 1777 "$shared" "$evidence"
mkdir -p "$shots"
chmod 777 "$shots"
chown "$listener:$listener" "$home" "$scratch/run" "$scratch/out"
chmod 700 "$scratch/run"

mkfifo "$scratch/planter.in"
chmod 666 "$scratch/planter.in"
"${as_planter[@]}" /usr/bin/python3 "$here/../../support/helper_name_planter.py" "$shared" "$evidence" \
  < "$scratch/planter.in" > "$scratch/planter.out" 2> "$scratch/planter.err" &
planter_pid=$!
own "$planter_pid"
exec 5> "$scratch/planter.in"
for _ in $(seq 600); do
  grep -q '^watching$' "$scratch/planter.out" 2> /dev/null && break
  kill -0 "$planter_pid" 2> /dev/null || { echo "$name: the watcher ended: $(cat "$scratch/planter.err")" >&2; exit 1; }
  sleep 0.1
done
grep -q '^watching$' "$scratch/planter.out" || { echo "$name: the watcher did not start" >&2; exit 1; }

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/run" \
       TMPDIR="$shared"
unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
# A signed-in home with a calibration: the page shows the plug-in's state.
calibration=$("${as_listener[@]}" /usr/bin/python3 "$sample" "$scratch/out/samples" --gain-db 0 --delay 0)
mkfifo "$scratch/standin.in"
chmod 666 "$scratch/standin.in"
"${as_listener[@]}" "$standin" --calibration 0a1b2c3d-5a3e-4c1b-9d00-00000000c0de "$calibration" --email listener@example.com \
  --sign-in < "$scratch/standin.in" > "$scratch/out/standin.out" 2> "$scratch/out/standin.err" &
standin_pid=$!
own "$standin_pid"
exec 4> "$scratch/standin.in"
for _ in $(seq 600); do
  [ -s "$scratch/out/standin.out" ] && break
  kill -0 "$standin_pid" 2> /dev/null || break
  sleep 0.1
done
[ -s "$scratch/out/standin.out" ] || { echo "$name: the stand-in service did not start: $(cat "$scratch/out/standin.err")" >&2; exit 1; }
REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/out/standin.out")
export REZOVERIZO_SERVICE_URL

"${as_listener[@]}" bash "$tool" --bundles "$bundles" --probe "$probe" --channels 2 --calibration "$calibration" --home "$HOME" \
  --ui "$shots/jalv_planted_helper_page.png" --host-preload "$preload" \
  --then "bash '$here/jalv_planted_helper_test.sh' --while-running '$shared' '$evidence'" 4>&- 5>&- \
  || { echo "$name: the editor's run as $listener failed; the watcher: $(tr '\n' ' ' < "$scratch/planter.out")" >&2; exit 1; }
[ ! -e "$evidence/planted-ran" ] || { echo "$name: a planted program ran as user $(cat "$evidence/planted-ran")" >&2; exit 1; }
echo "$name: the editor of $listener showed its page beside $planter's watcher, which planted: $(grep -c '^planted ' "$scratch/planter.out" || true) names"
