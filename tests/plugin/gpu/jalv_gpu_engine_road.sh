#!/usr/bin/env bash
# The GPU engine as a person reaches it: the plug-in's plain build in jalv.gtk3 on a JACK server
# with the dummy driver (48 kHz, 512-sample blocks) and an X server of its own
# (tools/run_in_lv2_host.sh --ui), signed in to the stand-in service so that Settings shows the
# Audio Engine controls, with PoCL's CPU device standing in for a GPU
# (REZOVERIZO_GPU_ALLOW_CPU_DEVICES=1 in the host's environment). One home for every run:
#
#   1. the sample calibration (-6 dB, 100 samples; gains and delays only, which the GPU has
#      nothing to convolve in): the CPU engine's gain, and its delay against the latency it
#      reports;
#   2. a calibration of two 64k-tap responses (bench/bench_responses.py), the page open: the CPU
#      engine's take; Engine set to GPU, its device and the 2-block Latency option by clicks on
#      the page; the GPU engine's take against the CPU's on the same input (gain, delay,
#      correlation) and the latency it reports against the one it has; the cell remembered;
#      then CPU and GPU again while noise plays (how long each rebuild takes, and the gaps;
#      the CPU forgets the latency choice, so the GPU comes back with its 3 ms option);
#   3. the host started again without a page: the remembered GPU cell probed and applied,
#      heard with its option's blocks and as the CPU engine is;
#   4. the allow setting off: the CPU with sound, the same sound, the page's words, and the
#      remembered GPU cell turned into a CPU cell;
#   5. a hybrid cell written into engine_prefs.json: the GPU engine with the 3 ms option, and
#      the page showing GPU;
#   6. REZOVERIZO_OPENCL_LIBRARY naming a missing library: the CPU with sound, the page's words
#      as without the allow setting, and the GPU cell turned into a CPU cell;
#   7. the host at 256-sample blocks: that shape's own GPU cell (3 blocks), the 512-sample
#      cell kept.
#
# Screenshots of the Engine controls in each state go to SHOTS.
#
#   jalv_gpu_engine_road.sh BUNDLES PROBE RUN_IN_LV2_HOST SHOTS STANDIN_ACCOUNT MAKE_SAMPLE_CALIBRATION
#                           BENCH_RESPONSES COMPARE_TAKES
# (run by itself with --in-host PHASE WORK from the tool's --then)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/../../../tools/own_processes.sh"

rate=48000
client=velko
# The sample calibration's latency budget (10 ms) and its own delay.
budget=480
own_delay=100

fail() {
  echo "jalv_gpu_engine_road: $*" >&2
  if [ -n "${RUN_HOST_LOG:-}" ]; then
    tail -n 30 "$RUN_HOST_LOG" >&2
    # What the screen showed, and the plug-in's engine log.
    [ -z "${DISPLAY:-}" ] || [ -z "${shots:-}" ] || import -window root "$shots/failed_$phase.png" 2> /dev/null || true
    find "$HOME" -name engine_misses.log -exec tail -n 20 {} + >&2 2> /dev/null || true
  fi
  exit 1
}
note() { echo "jalv_gpu_engine_road: $*"; }

if [ "${1:-}" = --in-host ]; then
  phase="$2" work="$3"
  host="$RUN_HOST_PID"
  probe="$(cat "$work/probe.path")"
  compare="$(cat "$work/compare.path")"
  shots="$(cat "$work/shots.path")"
  noise=""
  trap '[ -z "$noise" ] || stop_pid "$noise" 20' EXIT
  wait_for() { # SECONDS CONDITION...: while jalv runs
    local end=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$end" ]; do
      "$@" && return 0
      kill -0 "$host" 2> /dev/null || fail "jalv ended"
      sleep 0.2
    done
    return 1
  }
  # The latency the plug-in reports, as jalv hands it to JACK for its output ports.
  # A listing the busy server refused (its "Cannot create new client") is asked for again.
  reported() {
    local value="" attempt
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
      value=$(timeout -k 2 10 jack_lsp -l 2> /dev/null \
        | sed -n "/^$client:audio_out_1\$/{n;s/.*playback latency = \[ \([0-9]*\) .*/\1/p;}" | head -n 1 || true)
      [ -z "$value" ] || break
      sleep 0.2
    done
    echo "$value"
  }
  reports() { [ "$(reported)" = "$1" ]; }
  # A take of noise through the plug-in (or the probe's own relay) at -30 dBFS, which the long
  # responses' gain of some +14 dB keeps below full scale: NAME CLIENT SECONDS; the
  # summary line in $work/NAME.out, the samples in $work/NAME.take. A probe the busy server did
  # not take (status 3) is started again.
  take() {
    local name="$1" through="$2" seconds="$3" status attempt
    for attempt in 1 2 3 4 5; do
      status=0
      timeout -k 5 $((seconds + 40)) "$probe" --server "$JACK_DEFAULT_SERVER" --client "$through" --channels 2 \
        --seconds "$seconds" --settle 0.5 --level -30 --signal noise --max-delay 8192 --record "$work/$name.take" \
        > "$work/$name.out" 2> "$work/$name.log" || status=$?
      [ "$status" = 3 ] || break
      sleep 1
    done
    [ "$status" = 0 ] || fail "the probe's take $name failed ($status): $(cat "$work/$name.log")"
  }
  field() { sed -n "s/.*[ ^]$1=\([^ ]*\).*/\1/p" <<< " $(tail -n 1 "$2")"; }
  # Same within a tolerance: VALUE EXPECTED TOLERANCE.
  near() { awk -v v="$1" -v e="$2" -v t="$3" 'BEGIN { d = v - e; exit !(d <= t && d >= -t) }'; }
  graph_delay() {
    [ -f "$work/graph" ] || { take loopback loopback 2; field delay_samples "$work/loopback.out" > "$work/graph"; }
    cat "$work/graph"
  }
  # A take through the plug-in that checks its sound: NAME SECONDS EXTRA_BLOCKS. The gain and
  # the delay are the sample calibration's, with the budget and the option's blocks on top;
  # the reported latency is what the output shows.
  heard() {
    local name="$1" seconds="$2" blocks="$3" graph expected gain delay silence latency
    graph=$(graph_delay)
    take "$name" "$client" "$seconds"
    gain=$(field gain_db "$work/$name.out")
    delay=$(field delay_samples "$work/$name.out")
    silence=$(field longest_silence "$work/$name.out")
    expected=$((graph + own_delay + budget + blocks * period))
    latency=$(reported)
    note "$name: gain $gain dB, delay $delay samples (graph $graph + own $own_delay + budget $budget + $blocks blocks of $period), longest silence $silence, reported latency $latency"
    near "$gain" -6 0.05 || fail "$name: the gain is $gain dB, not the calibration's -6 dB"
    [ "$delay" = "$expected" ] || fail "$name: the output is $delay samples late, not $expected"
    [ "$latency" = $((budget + blocks * period)) ] || fail "$name: the plug-in reports $latency samples, it has $((budget + blocks * period))"
    [ "$silence" -lt "$period" ] || fail "$name: the output fell silent for $silence samples"
  }
  prefs() { find "$HOME" -name engine_prefs.json -print -quit; }
  # The cell of the shape RATE/BLOCK in engine_prefs.json, as one line (engine device q).
  cell() {
    local file
    file=$(prefs)
    [ -n "$file" ] || return 0
    /usr/bin/python3 -c 'import json, sys
cell = json.load(open(sys.argv[1])).get("cells", {}).get(sys.argv[2])
print("" if cell is None else "%s %s %s" % (cell.get("engine"), cell.get("device"), cell.get("q", 0)))' "$file" "$1"
  }
  cell_is() { [[ "$(cell "$1")" =~ $2 ]]; }

  # The editor's window and the page's places in it (the editor at its default size).
  window=""
  find_window() { window=$(xdotool search --onlyvisible --pid "$host" 2> /dev/null | sed -n 1p); [ -n "$window" ]; }
  geometry() {
    find_window || fail "jalv.gtk3 shows no window"
    read -r hx hy hw hh < <(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                             /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }')
  }
  click() { xdotool mousemove "$1" "$2" click 1; }
  # The Engine controls: the crop of the engine group; NAME.png the whole screen.
  shoot() {
    import -window root "$shots/$1.png" 2> /dev/null || fail "no screenshot"
    convert "$shots/$1.png" -crop "${engine_box[2]}x${engine_box[3]}+${engine_box[0]}+${engine_box[1]}" +repage "$shots/$1_engine.png"
    note "screenshot: $shots/$1.png (the Engine controls: $shots/$1_engine.png)"
  }
  period="$(cat "$work/period")"
  if [ "$(cat "$work/page")" = page ]; then
    geometry
    settings_button=($(( hx + hw - 70 )) $(( hy + 29 )))
    # At the editor's default size (1024x720 at the screen's corner) the Settings dialog's
    # Audio Engine group: its drop-downs and the whole group.
    engine_select=($(( hx + 343 )) $(( hy + 344 )))
    device_select=($(( hx + 458 )) $(( hy + 376 )))
    latency_select=($(( hx + 389 )) $(( hy + 412 )))
    engine_box=($(( hx + 209 )) $(( hy + 305 )) 617 191)
  fi

  # A take through the plug-in that checks that it sounds, without a gap: NAME SECONDS [gpu|misses].
  # PoCL runs the GPU's grains on the machine's loaded cores, and a grain late for its block is
  # a miss: the convolver fades its routes out for that block. A take on the GPU (gpu, misses) with
  # such a gap is taken again (up to four times), so that the takes compared hold no miss; each
  # miss is told. On the CPU a gap fails at once.
  # The misses the plug-in logged so far (engine_misses.log, written by its health poll).
  misses_logged() {
    find "$HOME" -name engine_misses.log -exec cat {} + 2> /dev/null | grep -c "engine-miss " || true
  }
  sounds() {
    local silence attempt before after
    for attempt in 1 2 3 4; do
      before=$(misses_logged)
      take "$1" "$client" "$2"
      silence=$(field longest_silence "$work/$1.out")
      # A miss fades the routes out and in again, so not every miss leaves exact silence: the
      # health poll logs each within its 250 ms period.
      sleep 0.5
      after=$(misses_logged)
      [ -n "${3:-}" ] && { [ "$silence" -ge 16 ] || [ "$after" -gt "$before" ]; } && [ "$attempt" -lt 4 ] || break
      note "$1: $((after - before)) misses logged and $silence silent samples in take $attempt (the stand-in device was late); taken again"
    done
    note "$1: level $(field out_rms_db "$work/$1.out") dBFS, longest silence $silence samples, reported latency $(reported)"
    [ "$(field nonzero_out_samples "$work/$1.out")" != 0 ] || fail "$1: the output is silent"
    # A take compared with another must be whole; one that only shows the engine plays ("misses")
    # keeps the stand-in's misses, and the engine's own fall-back to the CPU when its grains are
    # late, which are told.
    if [ "$silence" -ge "$period" ] && [ "${3:-}" = misses ]; then
      note "$1: the stand-in device missed in every take; the plug-in played on ($(find "$HOME" -name engine_misses.log -exec tail -n 3 {} + 2> /dev/null | tr '\n' ' '))"
      return 0
    fi
    [ "$silence" -lt "$period" ] || fail "$1: the output fell silent for $silence samples"
  }
  # The second take against the first on the same input: FIRST SECOND EXTRA_SAMPLES.
  # The second take against the first on the same input: FIRST SECOND EXTRA_SAMPLES SKIP
  # [SECONDS]. With SECONDS, the second is a take on the GPU that this run may take again: a
  # miss of the stand-in device that left no trace the take could see, or a take begun while
  # a newly built engine still filled its responses' history, is taken again (up to three
  # times), each disagreement told; the same sound must come in the end.
  same_sound() {
    local line verdict attempt
    for attempt in 1 2 3 4; do
      line=$(/usr/bin/python3 "$compare" "$work/$1.take" "$work/$2.take" 2 --skip "$4") || fail "$2 against $1: $line"
      note "$2 against $1: $line"
      verdict=""
      [ "$(sed -n 's/.* delay=\([^ ]*\) .*/\1/p' <<< "$line")" = "$3" ] || verdict="$2 is not $3 samples later than $1: $line"
      near "$(sed -n 's/.* gain_db=\([^ ]*\) .*/\1/p' <<< "$line")" 0 0.01 || verdict="$2 is not as loud as $1: $line"
      awk -v r="$(sed -n 's/.* correlation=\([^ ]*\) .*/\1/p' <<< "$line")" 'BEGIN { exit !(r >= 0.9999) }' \
        || verdict="$2 does not correlate with $1 to 0.9999: $line"
      [ -n "$verdict" ] || return 0
      [ -n "${5:-}" ] && [ "$attempt" -lt 4 ] || fail "$verdict"
      note "$verdict; taken again"
      sounds "$2" "$5" gpu
    done
  }
  # A region of the screen that looks the same twice, half a second apart: X Y W H.
  settled() {
    import -window root -crop "${3}x${4}+${1}+${2}" +repage "$work/.a.png" 2> /dev/null || return 1
    sleep 0.5
    import -window root -crop "${3}x${4}+${1}+${2}" +repage "$work/.b.png" 2> /dev/null || return 1
    [ "$(compare -metric AE "$work/.a.png" "$work/.b.png" null: 2>&1 || true)" = 0 ]
  }
  same_image() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }
  open_settings() {
    click "${settings_button[@]}"
    wait_for 60 settled "${engine_box[@]}" || fail "the Engine controls did not settle"
  }
  # A choice in one of the page's drop-downs, by X input: X Y KEY (Up or Down) COUNT. The click
  # opens the drop-down's menu, a window of its own (of jalv's or of the web view's child
  # process, which draws the page), which the keys then move through.
  menus() {
    local p
    for p in "$host" $(pgrep -P "$host" 2> /dev/null || true); do xdotool search --onlyvisible --pid "$p" 2> /dev/null || true; done | wc -l
  }
  pick() {
    local before
    before=$(menus)
    click "$1" "$2"
    wait_for 10 eval '[ "$(menus)" -gt "$before" ]' || fail "the drop-down at $1,$2 did not open"
    xdotool key --delay 100 $(for _ in $(seq "$4"); do printf '%s ' "$3"; done) Return
  }
  engine_select() { pick "${engine_select[@]}" "$@"; }
  device_select() { pick "${device_select[@]}" "$@"; }
  latency_select() { pick "${latency_select[@]}" "$@"; }
  # The Engine drop-down in a crop of the Engine controls.
  select_crop() { convert "$shots/$1.png" -crop 60x30+102+24 +repage "$work/$1_select.png"; }

  case "$phase" in
    sample)
      # The CPU engine on the sample calibration: its gain, and its delay against its report.
      wait_for 120 reports "$budget" || fail "the plug-in reports $(reported) samples, not the budget $budget"
      heard cpu_sample 3 0
      ;;
    choose)
      wait_for 120 reports "$budget" || fail "the plug-in reports $(reported) samples, not the budget $budget"
      sounds cpu_long 4
      open_settings
      shoot engine_cpu
      # GPU, then its device (the page leaves none chosen), then the 2-block option.
      engine_select Down 1
      wait_for 60 settled "${engine_box[@]}" || fail "the Engine controls did not settle"
      device_select Down 1
      begun=$SECONDS
      wait_for 120 reports $((budget + period)) || fail "the GPU engine did not come: the plug-in reports $(reported) samples"
      note "the GPU engine with the first option reaching 3 ms reports $(reported) samples, $((SECONDS - begun)) s after the device was chosen"
      wait_for 60 settled "${engine_box[@]}" || fail "the Engine controls did not settle"
      shoot engine_gpu_first_option
      latency_select Down 1
      begun=$SECONDS
      wait_for 120 reports $((budget + 2 * period)) || fail "the 2-block option did not come: the plug-in reports $(reported) samples"
      note "the 2-block option reports $(reported) samples, $((SECONDS - begun)) s after the click"
      wait_for 60 settled "${engine_box[@]}" || fail "the Engine controls did not settle"
      shoot engine_gpu
      sounds gpu_long 4 gpu
      same_sound cpu_long gpu_long $((2 * period)) 2.0 4
      wait_for 60 cell_is "$rate/$period" "^gpu [0-9a-f]{16} 2\$" || fail "the GPU choice was not remembered: $(cell "$rate/$period")"
      note "remembered: $rate/$period is $(cell "$rate/$period")"
      # Back to the CPU and to the GPU again while noise plays.
      # Each engine plays for a couple of seconds of the take before the next click.
      ( take switching "$client" 16 ) &
      noise=$!
      own "$noise"
      probe_plays() { timeout -k 2 10 jack_lsp -c 2> /dev/null | grep -q "^   $client:audio_in_1\$" && timeout -k 2 10 jack_lsp 2> /dev/null | grep -q "^probe:play_1\$"; }
      wait_for 60 probe_plays || fail "the take while switching did not start"
      sleep 2
      engine_select Up 1
      begun=$(date +%s%3N)
      wait_for 60 reports "$budget" || fail "back on the CPU the plug-in reports $(reported) samples"
      to_cpu=$(( $(date +%s%3N) - begun ))
      sleep 2
      # The CPU forgets the latency choice; the GPU again starts from its first option (3 ms).
      engine_select Down 1
      begun=$(date +%s%3N)
      wait_for 60 reports $((budget + period)) || fail "on the GPU again the plug-in reports $(reported) samples"
      to_gpu=$(( $(date +%s%3N) - begun ))
      wait "$noise" || fail "the take while switching failed"
      own_process_forget "$noise"
      noise=""
      note "switching: the CPU reported within $to_cpu ms of the click, the GPU again within $to_gpu ms; $(tail -n 1 "$work/switching.out")"
      # The gaps: runs of exactly silent output (noise through the responses is never exactly
      # 0 for long), with when they came in the take.
      /usr/bin/python3 - "$work/switching.take" "$period" <<'PY' || fail "the sound while switching engines"
import sys
import numpy as np
data = np.fromfile(sys.argv[1], np.float32).reshape(2, 2, -1)
block = int(sys.argv[2])
worst = 0
for c in range(2):
    out = data[c, 1, 24000:]
    silent = np.concatenate([[0], (out == 0).astype(np.int8), [0]])
    edges = np.flatnonzero(np.diff(silent))
    runs = [(b, e - b) for b, e in zip(edges[::2], edges[1::2]) if e - b >= 16]
    worst = max([worst] + [n for _, n in runs])
    print("jalv_gpu_engine_road: switching, channel %d: %d gaps of 16 samples or more%s" % (c + 1, len(runs), "".join(
        ", %d samples at %.2f s" % (n, (b + 24000) / 48000.0) for b, n in runs)))
# A rebuild swaps the engine at a block's edge: the new engine's pipeline starts empty, so
# at most its allowance of blocks may come out silent, never more.
sys.exit(0 if worst <= 2 * block else 1)
PY
      [ "$(field nonzero_out_samples "$work/switching.out")" != 0 ] || fail "silent while switching"
      wait_for 60 settled "${engine_box[@]}" || fail "the Engine controls did not settle"
      latency_select Down 1
      wait_for 120 reports $((budget + 2 * period)) || fail "the 2-block option did not come again: the plug-in reports $(reported) samples"
      wait_for 60 cell_is "$rate/$period" "^gpu [0-9a-f]{16} 2\$" || fail "the GPU choice was not remembered: $(cell "$rate/$period")"
      wait_for 60 settled "${engine_box[@]}" || true
      shoot engine_gpu_again
      ;;
    remembered)
      # No page: the remembered cell is probed and applied by itself.
      wait_for 120 reports $((budget + 2 * period)) || fail "the remembered GPU cell was not applied: the plug-in reports $(reported) samples"
      note "the remembered GPU cell is applied without a page: the plug-in reports $(reported) samples"
      sounds gpu_remembered 4 gpu
      same_sound cpu_long gpu_remembered $((2 * period)) 2.0 4
      ;;
    allow_off)
      wait_for 120 reports "$budget" || fail "without the allow setting the plug-in reports $(reported) samples"
      sounds cpu_allow_off 4
      same_sound cpu_allow_off gpu_long $((2 * period)) 2.0
      wait_for 60 cell_is "$rate/$period" "^cpu cpu 0\$" || fail "the GPU cell did not become a CPU cell: $(cell "$rate/$period")"
      note "the cell became $(cell "$rate/$period")"
      open_settings
      shoot engine_allow_off
      ;;
    hybrid)
      # On a loaded machine PoCL may be too slow for the hybrid split (its CPU heads and the
      # device's tails): the engine then logs its late grains and goes back to the CPU, with
      # sound, before this run looks. The log shows that the cell ran as the GPU engine first.
      engine_log() { find "$HOME" -name engine_misses.log -exec cat {} + 2> /dev/null || true; }
      if wait_for 30 reports $((budget + period)); then
        sounds hybrid_long 3 misses
      elif engine_log | grep -q " engine=hybrid active=gpu .* q=1 fs=$rate block=$period" \
           && engine_log | grep -q "reason=engine_late_grains engine=hybrid active=cpu "; then
        note "the hybrid cell ran as the GPU engine with the 3 ms option (1 block), then the stand-in device's grains came late and the engine went back to the CPU: $(engine_log | tail -n 3 | tr '\n' ' ')"
        sounds hybrid_long 3
      else
        fail "the hybrid cell does not run with the 3 ms option: the plug-in reports $(reported) samples"
      fi
      open_settings
      shoot engine_hybrid
      # The Engine choice reads as it did when GPU was chosen on the page, not as CPU.
      select_crop engine_hybrid_engine; select_crop engine_gpu_engine; select_crop engine_cpu_engine
      same_image "$work/engine_hybrid_engine_select.png" "$work/engine_gpu_engine_select.png" \
        && ! same_image "$work/engine_hybrid_engine_select.png" "$work/engine_cpu_engine_select.png" \
        || fail "the page does not show the hybrid cell as GPU ($shots/engine_hybrid_engine.png)"
      ;;
    no_library)
      wait_for 120 reports "$budget" || fail "without OpenCL the plug-in reports $(reported) samples"
      sounds no_library_long 3
      wait_for 60 cell_is "$rate/$period" "^cpu cpu 0\$" || fail "the GPU cell did not become a CPU cell: $(cell "$rate/$period")"
      note "the cell became $(cell "$rate/$period")"
      open_settings
      shoot engine_no_library
      # Both fallbacks read alike: "No graphics driver found for GPU processing".
      same_image "$shots/engine_no_library_engine.png" "$shots/engine_allow_off_engine.png" \
        || fail "the page reads otherwise without OpenCL than without the allow setting ($shots/engine_no_library_engine.png)"
      ;;
    other_block)
      wait_for 120 reports $((budget + 3 * period)) || fail "the $period-sample cell was not applied: the plug-in reports $(reported) samples"
      sounds other_block_long 3 misses
      ;;
  esac
  exit 0
fi

bundles="$1" probe="$2" tool="$3" shots="$4" standin="$5" sample="$6" responses="$7" compare="$8"
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
# A failed step's screenshot of an earlier run is not this run's.
rm -f "$shots"/failed_*.png
scratch=$(mktemp -d)
standin_pid=""
trap 'exec 4>&- 2> /dev/null || true; [ -z "$standin_pid" ] || stop_pid "$standin_pid" 20; rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
       XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$scratch/work"
chmod 700 "$XDG_RUNTIME_DIR"
work="$scratch/work"
echo "$probe" > "$work/probe.path"
echo "$compare" > "$work/compare.path"
echo "$shots" > "$work/shots.path"

# A signed-in home: the page shows the plug-in's state and Settings its Audio Engine controls.
# Each run's stand-in serves the run's own calibration (the one in its calibrations folder), so
# that what the plug-in downloads by itself is that one again.
standin_for() { # ID FILE --sign-in|--keep-sign-in
  exec 4>&-
  [ -z "$standin_pid" ] || stop_pid "$standin_pid" 20
  rm -f "$scratch/standin.in" "$scratch/standin.out"
  mkfifo "$scratch/standin.in"
  "$standin" --calibration "$1" "$2" --email listener@example.com "$3" \
    < "$scratch/standin.in" > "$scratch/standin.out" 2> "$scratch/standin.err" &
  standin_pid=$!
  own "$standin_pid"
  exec 4> "$scratch/standin.in"
  for _ in $(seq 300); do [ -s "$scratch/standin.out" ] && break; sleep 0.1; done
  [ -s "$scratch/standin.out" ] || fail "the stand-in service did not start: $(cat "$scratch/standin.err")"
  REZOVERIZO_SERVICE_URL=$(head -n 1 "$scratch/standin.out")
  export REZOVERIZO_SERVICE_URL
}
sign_in=--sign-in

sample_id=0a1b2c3d-5a3e-4c1b-9d00-00000000c0de
sample_calibration=$(/usr/bin/python3 "$sample" "$scratch/sample" --gain-db -6 --delay "$own_delay" --uuid "$sample_id")
# Two routes of 65536 taps, with the sample calibration's budget.
"$responses" "$scratch/long" 2 65536 "$rate" 10 > /dev/null
long_calibration=$(ls "$scratch"/long/*.tessaly-recipe)
long_id=0a1b2c3d-5a3e-4c1b-9d00-00000000b3c4
calibrations="$HOME/Documents/RezovErizo/Calibrations"

# One run of the host: PHASE PERIOD CALIBRATION page|nopage [VARIABLE=VALUE ...] (the host's
# environment besides).
run() {
  local phase="$1" period="$2" calibration="$3" page="$4" ui=()
  shift 4
  echo "$period" > "$work/period"
  echo "$page" > "$work/page"
  rm -rf "$calibrations"
  if [ "$calibration" = "$sample_calibration" ]; then standin_for "$sample_id" "$calibration" "$sign_in"
  else standin_for "$long_id" "$calibration" "$sign_in"; fi
  sign_in=--keep-sign-in
  [ "$page" = nopage ] || ui=(--ui "$shots/$phase.png")
  note "--- $phase: the host at $rate Hz, $period-sample blocks, $([ "$page" = nopage ] && echo "no page" || echo "the page open"), $(basename "$calibration"), $* "
  env "$@" bash "$tool" --bundles "$bundles" --probe "$probe" --channels 2 --calibration "$calibration" --home "$HOME" \
    --period "$period" "${ui[@]}" --then "bash '$here/jalv_gpu_engine_road.sh' --in-host '$phase' '$work'" 4>&- \
    || fail "the $phase run failed"
}
# Writes the cells of engine_prefs.json: NAME=ENGINE:DEVICE:Q ... (the rest of the file kept).
set_cells() {
  local file
  file=$(find "$HOME" -name engine_prefs.json -print -quit)
  [ -n "$file" ] || fail "no engine_prefs.json in the home"
  /usr/bin/python3 - "$file" "$@" <<'PY'
import json, sys
path = sys.argv[1]
root = json.load(open(path))
for entry in sys.argv[2:]:
    name, value = entry.split("=", 1)
    engine, device, q = value.split(":")
    root.setdefault("cells", {})[name] = {"engine": engine, "device": device, "q": int(q), "targetMs": 0, "hybridMode": 1}
open(path, "w").write(json.dumps(root, indent=2))
PY
}
cell_of() { # NAME: engine device q
  /usr/bin/python3 -c 'import json, sys
c = json.load(open(sys.argv[1]))["cells"].get(sys.argv[2])
print("" if c is None else "%s %s %s" % (c["engine"], c["device"], c.get("q", 0)))' "$(find "$HOME" -name engine_prefs.json -print -quit)" "$1"
}

allow=REZOVERIZO_GPU_ALLOW_CPU_DEVICES=1
# The road's shape: 512-sample blocks, whose 1- and 2-block options (10.7 and 21.3 ms) leave
# PoCL on a loaded machine's shared cores time for its grains (at 256 samples its 5.3 ms are
# often too short, and the engine goes back to the CPU with late grains); the other shape has
# 256-sample blocks and its own cell of 3 blocks (16 ms).
main=512
other=256
run sample "$main" "$sample_calibration" nopage "$allow"
run choose "$main" "$long_calibration" page "$allow"
read -r _ device _ <<< "$(cell_of "$rate/$main")"
note "the GPU chosen on the page is device $device"
run remembered "$main" "$long_calibration" nopage "$allow"
run allow_off "$main" "$long_calibration" page -u REZOVERIZO_GPU_ALLOW_CPU_DEVICES
set_cells "$rate/$main=hybrid:$device:0"
run hybrid "$main" "$long_calibration" page "$allow"
set_cells "$rate/$main=gpu:$device:2"
run no_library "$main" "$long_calibration" page "$allow" REZOVERIZO_OPENCL_LIBRARY=librezoverizo-missing-opencl.so.1
set_cells "$rate/$main=gpu:$device:2" "$rate/$other=gpu:$device:3"
run other_block "$other" "$long_calibration" nopage "$allow"
[ "$(cell_of "$rate/$main")" = "gpu $device 2" ] || fail "the $main-sample cell did not stay: $(cell_of "$rate/$main")"
[ "$(cell_of "$rate/$other")" = "gpu $device 3" ] || fail "the $other-sample cell changed: $(cell_of "$rate/$other")"
note "the cells kept: $rate/$main $(cell_of "$rate/$main"), $rate/$other $(cell_of "$rate/$other")"
note "the screenshots: $(ls "$shots"/*.png | tr '\n' ' ')"
