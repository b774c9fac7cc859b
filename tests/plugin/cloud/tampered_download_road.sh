#!/usr/bin/env bash
# The plug-in in a real host (jalv.gtk3 with its editor open, on a JACK server of its own,
# through tools/run_in_lv2_host.sh) signed in to an account of the stand-in service that
# holds a newer calibration than the one the plug-in plays, reached through a front that
# tampers with that calibration's download (tests/support/tampering_front_main.cpp). For
# each FAULT the page asks for the account's calibrations and the plug-in downloads the
# missing one by itself; then, once the front has seen its answer end (or its stall
# begin) and the page shows a dialog (it dims the page behind it, its header's title
# among it) - or, for a status after the attempts (busy, a 503; unauthorized, a 401 each
# time, each renewing the token), a redirect loop (loop) and a redirect to another
# address that refuses it (elsewhere401), once the plug-in's log says in one line what
# ended the download, with no dialog and nothing kept, the download asked for at most
# its three attempts (no token renewed for a refusal from elsewhere, and no list started
# by a renewed token: only the page's). For unauthorized the page's refresh button
# (pressed with xdotool) then asks for the list once more: one more download of three
# attempts and one more log line. For list401 (the account's list refused on every token)
# the page's list renews the token once and asks once more, its refresh button's list the
# same, and nothing else is asked for. For offline the plug-in is opened while the
# service is down (the front's "down": a 503 to everything) with a stored token that has
# run out: the page's list has no token to ask with and the renewals are refused. Then the
# service comes back (the front passes everything on), the next renewal succeeds and
# starts the one list the page is owed, without a press: the plug-in downloads the
# served calibration from it, the front has passed exactly one list, and a screenshot
# shows the page with it. Otherwise:
#   - the host is alive, and its peak memory (VmHWM) stays within its bound: below
#     the plug-in's body bound + 1 GiB for a body that never ends (the body is held
#     once up to the bound, never twice as a buffer grown by copying would), below
#     1.5 GiB for the others (whose bodies are at most 64 MiB longer than the calibration);
#   - the calibrations folder holds the plug-in's own calibration and nothing of the
#     downloaded one, under any name;
#   - a screenshot of the page's dialog is saved per fault, SHOTS/tampered_FAULT.png.
# A last run through the same front without tampering ("none") downloads the calibration
# whole: the road sees a download when there is one.
#
#   tampered_download_road.sh BUNDLES SHOTS RUN_IN_LV2_HOST PROBE STANDIN FRONT HOST_PRELOAD SAMPLE_SCRIPT [FAULT...]
#
# Runs on a display (tools/with_xvfb.sh).
set -euo pipefail

if [ "${1:-}" = "--in-host" ]; then
  # Run by run_in_lv2_host.sh while jalv runs: FAULT FRONT_LOG CALIBRATIONS SHOT LIMIT_BYTES SERVED_KEY
  fault="$2" front_log="$3" calibrations="$4" shot="$5" limit="$6" key="$7" sample_name="$8"
  fail() { echo "tampered_download_road ($fault): $*" >&2; tail -n 20 "$RUN_HOST_LOG" >&2; exit 1; }
  alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2> /dev/null)" != Z ]; }
  count() { grep -acE "$1" "$2" || true; }
  refreshes="^tampering_front: passed POST /api/auth/refresh "
  # A press in the page as a person makes it (X Y in the editor): the editor at its default
  # size (1024x720) at the screen's corner.
  press_at() {
    local window hx hy
    window=$(xdotool search --onlyvisible --pid "$RUN_HOST_PID" 2> /dev/null | sed -n 1p)
    [ -n "$window" ] || fail "jalv.gtk3 shows no window"
    read -r hx hy < <(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
    xdotool mousemove $(( hx + $1 )) $(( hy + $2 )) click 1
  }
  # The refresh button, at the right of the calibration picker.
  press_refresh() { press_at 588 126; }
  if [ "$fault" = offline ]; then
    # The service is down: the renewals the plug-in asks for are refused, and the page's
    # list, with no token to ask with, asks the service nothing.
    refused="^tampering_front: down POST /api/auth/refresh ended after "
    lists="^tampering_front: passed GET /api/calibrations/ "
    for _ in $(seq 600); do
      [ "$(count "$refused" "$front_log")" -ge 1 ] && break
      alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended while the service was down"
      sleep 0.1
    done
    down_refreshes=$(count "$refused" "$front_log")
    [ "$down_refreshes" -ge 1 ] || fail "the plug-in asked for no renewal while the service was down"
    [ "$(count "$lists" "$front_log")" = 0 ] || fail "a list passed while the service was down"
    touch "$(dirname "$front_log")/service-up"
    echo "tampered_download_road ($fault): the service is back after $down_refreshes refused renewals"
    # A renewal retry succeeds within its back-off; its list downloads the served calibration.
    downloaded=""
    for _ in $(seq 3000); do
      downloaded=$(compgen -G "$calibrations/calibration_${key}_v2_*.tessaly-recipe" | head -n 1 || true)
      [ -n "$downloaded" ] && break
      alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended after the service came back"
      sleep 0.1
    done
    [ -n "$downloaded" ] || fail "no list reached the page within 300 s of the service's return ($(count "$lists" "$front_log") lists passed)"
    sleep 3
    alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended after the list"
    listed=$(count "$lists" "$front_log")
    renewed=$(count "$refreshes" "$front_log")
    refused_lists=$(count "^tampering_front: down GET /api/calibrations/ " "$front_log")
    [ "$listed" = 1 ] || fail "$listed lists passed once the service was back, not the one the page was owed"
    [ "$renewed" -ge 1 ] || fail "the list passed without a renewal"
    # The picker opened (which asks for no list) shows what the list brought; the
    # screenshot once the page has drawn it.
    under_picker() { convert "$shot" -crop 560x160+20+150 +repage rgb:- 2> /dev/null | md5sum; }
    import -window root "$shot" 2> /dev/null || fail "no screenshot"
    closed=$(under_picker)
    press_at 280 126
    opened=""
    for _ in $(seq 100); do
      import -window root "$shot" 2> /dev/null || fail "no screenshot"
      [ "$(under_picker)" != "$closed" ] && { opened=1; break; }
      sleep 0.1
    done
    [ -n "$opened" ] || fail "the calibration picker did not open (screenshot $shot)"
    [ "$(count "$lists" "$front_log")" = 1 ] || fail "opening the picker asked for a list"
    echo "tampered_download_road ($fault): without a press: $refused_lists lists and $down_refreshes renewals refused while down, then $renewed renewal and $listed list passed, $(basename "$downloaded") downloaded; screenshot $shot"
    exit 0
  fi
  if [ "$fault" = list401 ]; then
    # The list refused on every token: the page's list renews the token once and asks once
    # more; the renewal starts no list of its own, so nothing comes after, however long the
    # host runs, until the page asks again.
    lists="^tampering_front: list401 GET /api/calibrations/ ended after "
    quiet_after() { # LISTS: that many refused lists, then three seconds with nothing more
      for _ in $(seq 600); do
        [ "$(count "$lists" "$front_log")" -ge "$1" ] && break
        alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended while the lists ran"
        sleep 0.1
      done
      sleep 3
      alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended after the lists"
    }
    quiet_after 2
    [ "$(count "$lists" "$front_log")" = 2 ] && [ "$(count "$refreshes" "$front_log")" = 1 ] \
      || fail "the page's list was asked $(count "$lists" "$front_log") times with $(count "$refreshes" "$front_log") token refreshes, not twice with one"
    press_refresh
    quiet_after 4
    listed=$(count "$lists" "$front_log")
    renewed=$(count "$refreshes" "$front_log")
    [ "$listed" = 4 ] && [ "$renewed" = 2 ] || fail "two lists the page asked for made $listed list requests and $renewed token refreshes, not 4 and 2"
    downloads=$(count " /api/calibrations/[^ ]+/download " "$front_log")
    [ "$downloads" = 0 ] || fail "$downloads downloads without a list"
    import -window root "$shot" 2> /dev/null || fail "no screenshot"
    echo "tampered_download_road ($fault): two lists the page asked for: $listed list requests, $renewed token refreshes, no download; screenshot $shot"
    exit 0
  fi
  ended=""
  for _ in $(seq 1200); do
    ended=$(grep -aE " GET /api/calibrations/.*/download (ended|held) after " "$front_log" | head -n 1 || true)
    [ -n "$ended" ] && break
    alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended while the download ran"
    sleep 0.1
  done
  [ -n "$ended" ] || fail "the front never saw the download's answer end"
  echo "tampered_download_road ($fault): front: ${ended#tampering_front: }"
  if [ "$fault" = busy ] || [ "$fault" = loop ] || [ "$fault" = unauthorized ] || [ "$fault" = elsewhere401 ]; then
    # A status after the attempts, or a redirect loop: the page stays as it is, and the
    # plug-in's log says once what ended the download.
    case "$fault" in
      busy) expected="the service answered HTTP 503 to each of its 3 attempts" ;;
      loop) expected="the service's redirects (HTTP 302) went round in a loop" ;;
      unauthorized) expected="the service answered HTTP 401 to each of its 3 attempts" ;;
      elsewhere401) expected="the address the service redirected it to answered HTTP 401" ;;
    esac
    line=""
    for _ in $(seq 600); do
      line=$(grep -a "^Velko Pellisk: automatic download of calibration $key failed: " "$RUN_HOST_LOG" | head -n 1 || true)
      [ -n "$line" ] && break
      alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended while the download ran"
      sleep 0.1
    done
    [ -n "$line" ] || fail "the plug-in's log says nothing of the failed download"
    echo "tampered_download_road ($fault): log: $line"
    [[ "$line" == *": $expected"* ]] || fail "the log line does not say \"$expected\": $line"
    downloads="^tampering_front: $fault GET /api/calibrations/.*/download ended after "
    lists="^tampering_front: passed GET /api/calibrations/ 200"
    # The counts once nothing more comes: the download's attempts are over once its line
    # is written, and a walk that something else started would ask at once.
    settled_counts() {
      sleep 3
      alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended after the download"
      lines=$(count "^Velko Pellisk: automatic download of calibration $key failed: " "$RUN_HOST_LOG")
      asked=$(count "$downloads" "$front_log")
      renewed=$(count "$refreshes" "$front_log")
      listed=$(count "$lists" "$front_log")
    }
    want=3
    [ "$fault" = loop ] && want=6
    [ "$fault" = elsewhere401 ] && want=1
    check_counts() { # LISTS: the lists the page asked for so far, each with one download
      [ "$lines" = "$1" ] || fail "$lines log lines for $1 failed downloads"
      [ "$asked" = $(( want * $1 )) ] || fail "the download was asked $asked times in $1 lists, not $(( want * $1 ))"
      case "$fault" in
        unauthorized) [ "$renewed" -le $(( 3 * $1 )) ] || fail "$renewed token refreshes for $(( 3 * $1 )) attempts" ;;
        *) [ "$renewed" = 0 ] || fail "$renewed token refreshes for a download refused elsewhere or on a status" ;;
      esac
      # A renewed token starts no list: only the page's.
      [ "$listed" = "$1" ] || fail "$listed lists, not the $1 the page asked for ($renewed token refreshes)"
    }
    settled_counts
    check_counts 1
    echo "tampered_download_road ($fault): asked $asked times, $renewed token refreshes, $listed lists, one log line"
    if [ "$fault" = unauthorized ]; then
      # The page's refresh button asks for the list again: one more download, one more line.
      press_refresh
      for _ in $(seq 600); do
        [ "$(count "^Velko Pellisk: automatic download of calibration $key failed: " "$RUN_HOST_LOG")" -ge 2 ] && break
        alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended while the second download ran"
        sleep 0.1
      done
      settled_counts
      check_counts 2
      echo "tampered_download_road ($fault): the page's second list: asked $asked times, $renewed token refreshes, $listed lists, $lines log lines"
    fi
    import -window root "$shot" 2> /dev/null || fail "no screenshot"
    if convert "$shot" -crop 200x40+15+10 -colorspace Gray -format "%[fx:maxima < 0.7]" info: 2> /dev/null | grep -qx 1; then
      fail "the page shows a dialog for a download that failed on a status (screenshot $shot)"
    fi
    kept=$(cd "$calibrations" && ls -A | grep -vxF "$(basename "$sample_name")" || true)
    [ -z "$kept" ] || fail "the calibrations folder keeps what the service sent: $kept"
    echo "tampered_download_road ($fault): no dialog, nothing of calibration $key kept; screenshot $shot"
    exit 0
  fi
  # The page hears the failure once the plug-in is done with the body: its dialog dims
  # the rest of the page, the bright title in the page's header among it.
  title_dimmed() {
    import -window root "$shot" 2> /dev/null || fail "no screenshot"
    convert "$shot" -crop 200x40+15+10 -colorspace Gray -format "%[fx:maxima < 0.7]" info: 2> /dev/null | grep -qx 1
  }
  dimmed=""
  for _ in $(seq 120); do
    alive "$RUN_HOST_PID" || fail "jalv.gtk3 ended after the download"
    title_dimmed && { dimmed=1; break; }
    sleep 0.5
  done
  [ -n "$dimmed" ] || fail "the page showed no dialog within 60 s (screenshot $shot)"
  # In kB, multiplied by the shell: awk's %d stops at 2^31 - 1.
  peak=$(( $(awk '/^VmHWM:/ { print $2 }' "/proc/$RUN_HOST_PID/status") * 1024 ))
  echo "tampered_download_road ($fault): jalv.gtk3 alive, peak memory $(( peak / 1048576 )) MiB (bound $(( limit / 1048576 )) MiB)"
  [ "$peak" -le "$limit" ] || fail "jalv.gtk3's peak memory $peak bytes is above $limit"
  kept=$(cd "$calibrations" && ls -A | grep -vxF "$(basename "$sample_name")" || true)
  [ -z "$kept" ] || fail "the calibrations folder keeps what the service sent: $kept"
  echo "tampered_download_road ($fault): nothing of calibration $key kept; screenshot $shot"
  exit 0
fi

bundles="$1" shots="$2" run_in_host="$3" probe="$4" standin="$5" front="$6" preload="$7" sample_script="$8"
shift 8
faults=("$@")
[ "${#faults[@]}" -gt 0 ] || faults=(endless oversize tail html other stall truncate drip held busy loop unauthorized elsewhere401 list401 offline none)
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

. "$(dirname "$run_in_host")/own_processes.sh"
work=$(mktemp -d)
standin_pid=""
front_pid=""
cleanup() {
  exec 4>&- 5>&- 2> /dev/null || true
  end_pid "$front_pid"
  end_pid "$standin_pid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "tampered_download_road: $*" >&2; exit 1; }

served_id=7c4e91b2-3f5d-4a86-b1e0-5d2c8a9f6e13
other_id=0a1b2c3d-5a3e-4c1b-9d00-00000000c0de
# 2 GiB + 64 MiB: the largest body the plug-in takes for a calibration.
body_bound=$(( (1 << 31) + (64 << 20) ))

first_line() { # FILE PID: the first line the process prints, up to 30 s
  for _ in $(seq 300); do
    if [ -s "$1" ]; then head -n 1 "$1"; return 0; fi
    kill -0 "$2" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

for fault in "${faults[@]}"; do
  run="$work/$fault"
  home="$run/home"
  mkdir -p "$run/samples" "$run/service" "$home"
  sample=$(/usr/bin/python3 "$sample_script" "$run/samples" --gain-db -6 --delay 24 --uuid "$other_id")
  served=$(/usr/bin/python3 "$sample_script" "$run/service" --gain-db -3 --delay 12 --uuid "$served_id" \
    --name "Living room.tessaly-recipe" --created-at "$(date +%s%3N)")

  mkfifo "$run/standin.in" "$run/front.in"
  sign_in=--sign-in
  [ "$fault" = offline ] && sign_in=--sign-in-expired
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
      XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" \
    "$standin" --calibration "$served_id" "$served" --calibration "$other_id" "$sample" --email listener@example.com "$sign_in" \
    < "$run/standin.in" > "$run/standin.out" 2> "$run/standin.log" &
  standin_pid=$!
  own "$standin_pid"
  exec 4> "$run/standin.in"
  upstream=$(first_line "$run/standin.out" "$standin_pid") || { cat "$run/standin.log" >&2; fail "the stand-in did not start"; }

  if [ "$fault" = none ]; then
    # No tampering: the front passes the served calibration on (OTHER_ID is the served one).
    "$front" "$upstream" other "$served_id" < "$run/front.in" > "$run/front.out" 2> "$run/front.log" &
  elif [ "$fault" = offline ]; then
    # Down until the road makes the file (beside the front's log) that brings it back.
    "$front" "$upstream" down "$run/service-up" < "$run/front.in" > "$run/front.out" 2> "$run/front.log" &
  else
    "$front" "$upstream" "$fault" "$other_id" < "$run/front.in" > "$run/front.out" 2> "$run/front.log" &
  fi
  front_pid=$!
  own "$front_pid"
  exec 5> "$run/front.in"
  address=$(first_line "$run/front.out" "$front_pid") || { cat "$run/front.log" >&2; fail "the front did not start"; }

  limit=$(( 3 << 29 )) # 1.5 GiB
  [ "$fault" = endless ] && limit=$(( body_bound + (1 << 30) ))
  calibrations="$home/Documents/RezovErizo/Calibrations"
  shot="$shots/tampered_$fault.png"
  echo "tampered_download_road: $fault: stand-in at $upstream, front at $address"
  if [ "$fault" = none ]; then
    REZOVERIZO_SERVICE_URL="$address" "$run_in_host" --bundles "$bundles" --probe "$probe" --calibration "$sample" \
      --home "$home" --host-preload "$preload" --ui "$shot" \
      --await-download "calibration_${served_id:0:8}_v2_*.tessaly-recipe" 4>&- 5>&- \
      || fail "the download through the front without tampering failed"
    downloaded=$(compgen -G "$calibrations/calibration_${served_id:0:8}_v2_*.tessaly-recipe" | head -n 1)
    cmp -s "$downloaded" "$served" || fail "the downloaded file differs from the served calibration"
    echo "tampered_download_road: none: $(basename "$downloaded") holds the served calibration"
  else
    REZOVERIZO_SERVICE_URL="$address" "$run_in_host" --bundles "$bundles" --probe "$probe" --calibration "$sample" \
      --home "$home" --host-preload "$preload" --ui "$shot" --ui-ready "#0A84FF" \
      --then "bash '$self' --in-host '$fault' '$run/front.log' '$calibrations' '$shot' '$limit' '${served_id:0:8}' '$(basename "$sample")'" 4>&- 5>&- \
      || { tail -n 20 "$run/front.log" >&2; fail "$fault: the road failed"; }
  fi

  exec 4>&- 5>&-
  end_pid "$front_pid"
  front_pid=""
  wait "$standin_pid" || true
  standin_pid=""
done
echo "tampered_download_road: every fault left the host alive and nothing kept"
