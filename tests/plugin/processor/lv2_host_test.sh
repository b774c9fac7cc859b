#!/usr/bin/env bash
# The built LV2 plug-ins in real LV2 tools: lv2ls lists the four builds, lv2info shows
# each build's audio ports, lv2_validate finds no error in any bundle, and jalv runs the
# plain build against a JACK server with the dummy driver: its output stays silent while
# no calibration is loaded; it auto-loads the newest NumPy-written calibration of its
# calibrations folder and corrects the signal by that calibration's gain and delay; and a
# state saved from the plug-in restores in a new jalv run (jalv -l) with the same
# calibration and volume; the plain build corrects in a small lilv host that leaves some
# of its ports unconnected; each build, in that host, then aborted, leaves a crash report
# of its own tag; JUCE's manifest helper describes a build without installing the crash
# handler.
#
#   lv2_host_test.sh CHECK BUNDLE_DIR PROBE RUN_SCRIPT [STATE_SAVER CALIBRATION_WRITER MANIFEST_HELPER]
#
# CHECK is list, ports, validate, silence, calibration, long_delay, uncovered, switch, switch_multichannel, switch_back,
# switch_back_multichannel, state, unconnected, crash or manifest. The jalv checks start their own
# JACK server under a name of their own and stop it (and jalv) on every exit; the
# plug-in's home is a temporary folder, removed on exit.
set -euo pipefail

check="$1"
bundles="$(cd "$2" && pwd)"
probe="$3"
run_script="$4"
saver="${5:-}"
writer="${6:-}"
helper="${7:-}"
export LV2_PATH="$bundles"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

plain="urn:rezoverizo:velko-pellisk"
uris=("$plain" "$plain-16x16" "$plain-32x32" "$plain-64x64")
expect_fail() { echo "FAIL: $1" >&2; exit 1; }
# Runs the run script, its lines shown as they come (a run stopped by the test's time-out
# still shows how far it got) and kept in "out" for the checks.
run_host() {
  "$run_script" "$@" | tee "$scratch/run.out"
  out=$(< "$scratch/run.out")
}

# A host of our own loading a plug-in built with the sanitizers needs their runtime
# preloaded: sets the command prefix "preload" for that.
set_sanitizer_preload() {
  local binary
  binary=$(lv2info "$plain" | sed -n 's|^[[:space:]]*Binary:[[:space:]]*file://||p' | head -1)
  preload=()
  if nm -D --undefined-only "$binary" 2> /dev/null | grep '__asan_init' > /dev/null; then
    preload=(env "LD_PRELOAD=$(clang -print-file-name=libclang_rt.asan-x86_64.so)" "ASAN_OPTIONS=detect_leaks=0")
  fi
}

# The run script's "measured correction" line holds the gain in dB and the correction's
# own delay in samples, with the JACK graph's delay and the latency the plug-in reports
# taken off: jalv does not compensate that latency, so the output comes that much later.
# Every calibration the writer makes carries the service's latency budget of 10 ms in its
# filters and reports it: 480 samples at the server's 48 kHz. A dropped period of the dummy
# driver on a busy machine moves the gain by a few hundredths of a dB at most, so the gain
# is compared within 0.1 dB.
expected_reported_latency=480
expect_correction() {
  local out="$1" gain="$2" delay="$3" what="$4" line measured_gain measured_delay reported
  line=$(grep "run: measured correction:" <<< "$out" || true)
  measured_gain=$(sed -n 's/.*gain \([-0-9.]*\) dB, delay.*/\1/p' <<< "$line")
  measured_delay=$(sed -n 's/.*delay \([-0-9]*\) samples.*/\1/p' <<< "$line")
  reported=$(sed -n "s/.*the plug-in's reported latency of \([0-9]*\) samples taken off.*/\1/p" <<< "$line")
  [ -n "$measured_gain" ] && [ -n "$measured_delay" ] || expect_fail "no correction was measured: $out"
  [ "$reported" = "$expected_reported_latency" ] \
    || expect_fail "$what: the plug-in reported a latency of '$reported' samples, expected $expected_reported_latency: $line"
  awk -v m="$measured_gain" -v e="$gain" 'BEGIN { exit !(m - e < 0.1 && e - m < 0.1) }' \
    && [ "$measured_delay" = "$delay" ] \
    || expect_fail "$what: measured gain $measured_gain dB and delay $measured_delay samples, expected $gain dB and $delay samples"
}

case "$check" in
  list)
    listed=$(lv2ls)
    for uri in "${uris[@]}"; do
      grep -qx "$uri" <<< "$listed" || expect_fail "lv2ls does not list $uri (it lists: $listed)"
    done
    echo "lv2ls lists ${uris[*]}"
    ;;

  ports)
    # Audio inputs and outputs per build, and the latency port every build reports.
    expected=("2 2 Velko Pellisk" "16 16 Velko Pellisk 16x16" "32 32 Velko Pellisk 32x32" "64 64 Velko Pellisk 64x64")
    for i in "${!uris[@]}"; do
      info=$(lv2info "${uris[$i]}")
      counts=$(awk '
        /^\tPort [0-9]+:/ { if (audio && input) ins++; if (audio && output) outs++; audio = input = output = 0 }
        /lv2core#AudioPort/ { audio = 1 }
        /lv2core#InputPort/ { input = 1 }
        /lv2core#OutputPort/ { output = 1 }
        END { if (audio && input) ins++; if (audio && output) outs++; print ins + 0, outs + 0 }' <<< "$info")
      name=$(sed -n 's/^[[:space:]]*Name:[[:space:]]*//p' <<< "$info" | head -1)
      [ "$counts $name" = "${expected[$i]}" ] || expect_fail "${uris[$i]}: audio ports and name '$counts $name', expected '${expected[$i]}'"
      grep -q "Has latency:[[:space:]]*yes" <<< "$info" || expect_fail "${uris[$i]} reports no latency port"
      echo "${uris[$i]}: $counts audio ports in and out, named '$name'"
    done
    ;;

  validate)
    # Each bundle's data against LV2's own definitions (lv2_validate, which runs sord_validate
    # on it beside the installed LV2 vocabularies): no error. Hosts then show what it says: the
    # switches are parameters of atom:Bool range (a generic interface shows them as toggles),
    # the other parameters of atom:Float; the preset has a name; no author field is the
    # bundle's own file (what an empty address in it reads as); it runs in a real-time thread and
    # restores a state beside it.
    command -v sord_validate > /dev/null || expect_fail "sord_validate is not installed (tools/bootstrap.sh --tests)"
    bool="http://lv2plug.in/ns/ext/atom#Bool"
    float="http://lv2plug.in/ns/ext/atom#Float"
    ranges=("bypass $bool" "dim $bool" "volume $float" "snapshot $float")
    for i in $(seq 16); do ranges+=("snap$i $bool"); done
    for i in "${!uris[@]}"; do
      bundle=$(lv2info "${uris[$i]}" | sed -n 's|^[[:space:]]*Bundle:[[:space:]]*file://||p' | head -1)
      [ -d "$bundle" ] || expect_fail "${uris[$i]}: no bundle found"
      report=$(lv2_validate "$bundle"/*.ttl 2>&1) || expect_fail "${uris[$i]}: lv2_validate reports: $report"
      grep -q "^Found 0 errors" <<< "$report" || expect_fail "${uris[$i]}: lv2_validate reports: $report"
      triples=$(sordi "$bundle/dsp.ttl" 2> /dev/null)
      for entry in "${ranges[@]}"; do
        grep -qF "<${uris[$i]}:${entry% *}> <http://www.w3.org/2000/01/rdf-schema#range> <${entry#* }> ." <<< "$triples" \
          || expect_fail "${uris[$i]}: the parameter ${entry% *} is not of range ${entry#* }"
      done
      info=$(lv2info "${uris[$i]}")
      presets=$(sed -n '/^[[:space:]]*Presets:/,/^[[:space:]]*$/p' <<< "$info" | sed 's/^[[:space:]]*Presets:[[:space:]]*//; s/^[[:space:]]*//' | grep -v '^$' || true)
      [ -n "$presets" ] || expect_fail "${uris[$i]}: lv2info lists a preset without a name: $info"
      ! grep -q "Author \(Email\|Homepage\):.*file:" <<< "$info" || expect_fail "${uris[$i]}: lv2info shows the bundle as an author field: $(grep "Author" <<< "$info")"
      # A host that is not told the restore may run beside the audio thread stops running the
      # plug-in while it applies a preset (jalv does): the output falls silent for as long.
      for feature in lv2core#hardRTCapable ext/state#threadSafeRestore; do
        sed -n '/Optional Features:/,/Extension Data:/p' <<< "$info" | grep -qF "http://lv2plug.in/ns/$feature" \
          || expect_fail "${uris[$i]}: lv2info lists no optional feature $feature"
      done
      echo "${uris[$i]}: lv2_validate finds no error; preset '$presets'; a real-time, thread-safe restore"
    done
    ;;

  silence)
    # The probe's own loopback shows that the measurement sees a tone where there is one.
    # A server name of 24 characters, which jack_lsp -s could not take.
    server=$(printf 'velko-test-%013d' $$)
    run_host --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "$server" --loopback-check
    loopback=$(grep "probe loopback check:" <<< "$out")
    grep -q "out_rms_db=-15.0 .*nonzero_out_samples=96000 " <<< "$loopback" || expect_fail "the probe does not measure its own tone: $loopback"
    summary=$(grep "^in_rms_db=" <<< "$out" | tail -n 1)
    grep -q "in_rms_db=-15.0 " <<< "$summary" || expect_fail "the tone did not reach the plug-in: $summary"
    grep -q "out_peak=0 nonzero_out_samples=0 " <<< "$summary" || expect_fail "the output is not silent without a calibration: $summary"
    grep -q "samples=96000 " <<< "$summary" || expect_fail "one second of both channels was not measured: $summary"
    ;;

  calibration)
    # Two calibrations of one id: the newer by its name's time stamp is the one loaded.
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 24 > /dev/null
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -12 --delay 4 --uuid 0a1b2c3d-0000-4000-8000-0000000000b0 \
      --name calibration_0a1b2c3d_20261220_090000.tessaly-recipe > /dev/null
    run_host --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "velko-test-$$" \
      --signal noise --calibration "$scratch/cal/calibration_0a1b2c3d_20261220_090000.tessaly-recipe" \
      --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
    expect_correction "$out" -6 24 "the newest calibration's correction"
    ;;

  long_delay)
    # A calibration that delays by 40000 samples, as a room's far loudspeakers need: the
    # correction is measured that far, not at the probe's default reach of 4800.
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 40000 > /dev/null
    run_host --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "velko-test-$$" \
      --signal noise --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
    expect_correction "$out" -6 40000 "a correction of 40000 samples"
    ;;

  calibration_bomb)
    # The newest calibration is a 2 MB archive that inflates to 2 GiB: it is refused, and
    # the next newest one plays instead of a silent output.
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 24 > /dev/null
    /usr/bin/python3 - "$scratch/cal/calibration_0a1b2c3d_v2_20261222_120000.tessaly-recipe" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    with archive.open("ir_0.npy", "w", force_zip64=True) as entry:
        zeros = bytes(1 << 20)
        for _ in range(2048):
            entry.write(zeros)
PY
    run_host --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "velko-test-$$" \
      --signal noise --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261222_120000.tessaly-recipe" \
      --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe"
    expect_correction "$out" -6 24 "the older calibration's correction, past the refused newest one"
    ;;

  refused)
    # The newest calibration is an archive NumPy wrote big-endian: it is refused with the
    # reader's own reason in the host's log, and the next newest one plays.
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 24 > /dev/null
    /usr/bin/python3 - "$scratch/cal/calibration_0a1b2c3d_v2_20261222_120000.tessaly-recipe" <<'PY'
import sys
import numpy as np
with open(sys.argv[1], "wb") as f:
    np.savez(f, fs=np.array([48000.0], dtype=">f8"), route_count=np.int32(0), route_inputs=np.zeros(0, np.int32),
             route_outputs=np.zeros(0, np.int32), route_processor_counts=np.zeros(0, np.int32))
PY
    # run_in_lv2_host.sh copies the calibrations into the home's calibrations folder.
    printf '%s\n' "Velko Pellisk: calibration not loaded: $scratch/home/Documents/RezovErizo/Calibrations/calibration_0a1b2c3d_v2_20261222_120000.tessaly-recipe: Failed to load NPZ file (Failed to load NPZ data: parse_npy_header: unsupported byte order (only little-endian is read))" \
      > "$scratch/reason.txt"
    run_host --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "velko-test-$$" \
      --signal noise --home "$scratch/home" \
      --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261222_120000.tessaly-recipe" \
      --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe" \
      --then "grep -aqxFf '$scratch/reason.txt' \"\$RUN_HOST_LOG\""
    expect_correction "$out" -6 24 "the older calibration's correction, past the refused newest one"
    ;;

  uncovered)
    # A stereo calibration in the multichannel builds, four channels measured: the two it
    # covers come out -6 dB and 24 samples late, the two it does not at 0 dB and in place,
    # each as late as the reported latency besides (where a covered channel with no
    # calibration delay sits).
    # Bypassed through jalv's console (the enabled port), every channel is the input at its own
    # level, as late as the reported latency (the calibration's bypass delays). Rows: the build,
    # the server's period (the plug-in's blocks: 256, 32, and 2048, longer than the 480-sample
    # latency budget), bypassed or not.
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 24 > /dev/null
    for run in "$plain-16x16 256" "$plain-64x64 256" "$plain-16x16 256 bypassed" "$plain-64x64 256 bypassed" \
               "$plain-16x16 32" "$plain-16x16 32 bypassed" "$plain-64x64 2048" "$plain-64x64 2048 bypassed"; do
      read -r uri period bypassed <<< "$run"
      console=()
      covered_gain=-6
      covered_delay=24
      if [ -n "$bypassed" ]; then
        console=(--console "set enabled 0")
        covered_gain=0
        covered_delay=0
      fi
      run_host --bundles "$bundles" --probe "$probe" --uri "$uri" --channels 4 --seconds 1 --server "velko-test-$$" \
        --loopback-check --signal noise --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe" \
        --period "$period" "${console[@]}"
      line=$(grep "run: measured correction:" <<< "$out" || true)
      graph=$(sed -n "s/.*the JACK graph's own: \([0-9]*\) samples.*/\1/p" <<< "$line")
      reported=$(sed -n "s/.*the plug-in's reported latency: \([0-9]*\) samples.*/\1/p" <<< "$line")
      delays=$(sed -n 's/.*delays per channel \([0-9,]*\) .*/\1/p' <<< "$line")
      if [ -z "$delays" ]; then
        # Every channel at one delay: the line gives it once, past the graph and the latency.
        one=$(sed -n 's/.*gain [-0-9.]* dB, delay \([-0-9]*\) samples.*/\1/p' <<< "$line")
        graph=$(sed -n "s/.*the JACK graph's own \([0-9]*\) samples.*/\1/p" <<< "$line")
        reported=$(sed -n "s/.*the plug-in's reported latency of \([0-9]*\) samples taken off.*/\1/p" <<< "$line")
        [ -n "$one" ] && [ -n "$graph" ] && [ -n "$reported" ] && delays="$((one + graph + reported))" && delays="$delays,$delays,$delays,$delays"
      fi
      [ -n "$graph" ] && [ "$reported" = "$expected_reported_latency" ] && [ -n "$delays" ] \
        || expect_fail "$run: the channels' delays were not measured, or the latency reported is not $expected_reported_latency: $line"
      IFS=, read -r -a per_channel <<< "$delays"
      for k in 0 1 2 3; do
        expected_delay=$((k < 2 ? covered_delay : 0))
        expected_gain=$((k < 2 ? covered_gain : 0))
        gain=$(sed -n "s/^channel $((k + 1)): .*gain \([-0-9.]*\) dB.*/\1/p" <<< "$out")
        [ "$((per_channel[k] - graph - reported))" = "$expected_delay" ] \
          && awk -v m="$gain" -v e="$expected_gain" 'BEGIN { exit !(m - e < 0.1 && e - m < 0.1) }' \
          || expect_fail "$run, channel $((k + 1)): $gain dB at $((per_channel[k] - graph - reported)) samples past the graph and the reported latency, expected $expected_gain dB at $expected_delay: $line"
      done
      echo "$run: channels 1-2 at $covered_gain dB, +$covered_delay samples, channels 3-4 at 0 dB, in place, all past the reported $reported samples"
    done
    ;;

  switch | switch_multichannel)
    # The Bypass switched on and off again through jalv's console (the enabled port) while the
    # probe plays noise and records every output: on every channel each stretch of the take is
    # the sound before a switch, the sound after it or their crossfade, with no silence and no
    # sound of an earlier moment (bypass_switch_take.py). Rows: the build and its channels (the
    # 16x16 build's channels 3 and 4 are ones the stereo calibration does not cover), the rate,
    # and a calibration with bypass delays of the budget or without any.
    rows=("$plain 2 48000 delays" "$plain 2 96000 delays" "$plain 2 48000 none")
    [ "$check" = switch ] || rows=("$plain-16x16 4 48000 delays" "$plain-16x16 4 48000 none" "$plain-16x16 4 44100 delays")
    for run in "${rows[@]}"; do
      read -r uri channels rate delays <<< "$run"
      rm -rf "$scratch/cal"
      options=(--rate "$rate")
      [ "$delays" = delays ] || options+=(--without-bypass-delays)
      /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 24 "${options[@]}" > /dev/null
      run_host --bundles "$bundles" --probe "$probe" --uri "$uri" --channels "$channels" --seconds 5 --server "velko-test-$$" \
        --signal noise --rate "$rate" --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe" \
        --record "$scratch/take.f32" --switch-during-take "1.5 set enabled 0" --switch-during-take "3.5 set enabled 1"
      verdict=0
      /usr/bin/python3 "$(dirname "$0")/bypass_switch_take.py" "$scratch/take.f32" --channels "$channels" --rate "$rate" \
        --switches 2 > "$scratch/verdict.txt" || verdict=$?
      cat "$scratch/verdict.txt"
      [ "$verdict" = 0 ] || expect_fail "$run: a Bypass switch played something other than the sounds around it and their crossfade"
      echo "$run: every channel crossfades at both switches"
    done
    ;;

  switch_back | switch_back_multichannel)
    # The Bypass switched on and, while its fade runs, off again: JACK's periods of 32 samples,
    # a third of the fade, and pairs of console lines a cycle or two apart (jalv's console sets
    # the enabled port as it reads a line, and the plug-in sees it in its next cycle). The take
    # first holds a whole switch each way, for the sound of each; then six pairs, each heard as
    # nothing (both in one cycle), as two whole switches, or as a fade turned back from where
    # it stood. On every channel each stretch is the sound before, the sound after or their
    # crossfade, with no silence and no sound of an earlier moment (bypass_switch_take.py; a
    # busy server that hands the sound on whole periods late for a while is told apart), and
    # at least one pair must have been turned back; a take where none was is taken again,
    # three times at most. Rows: the plain build with bypass delays of the budget, the 16x16
    # build (channels 3 and 4 uncovered) without any.
    row="$plain 2 48000 delays"
    [ "$check" = switch_back ] || row="$plain-16x16 4 48000 none"
    read -r uri channels rate delays <<< "$row"
    options=(--rate "$rate")
    [ "$delays" = delays ] || options+=(--without-bypass-delays)
    /usr/bin/python3 "$writer" "$scratch/cal" --gain-db -6 --delay 24 "${options[@]}" > /dev/null
    pairs=()
    pair_moments=()
    for at_gap in "2.9 400" "3.2 700" "3.5 1000" "3.8 400" "4.1 700" "4.4 1000"; do
      pairs+=(--pair-during-take "$at_gap set enabled 0 / set enabled 1")
      pair_moments+=(--pair-at "${at_gap% *}")
    done
    verdict=3
    for take in 1 2 3; do
      run_host --bundles "$bundles" --probe "$probe" --uri "$uri" --channels "$channels" --seconds 5 --server "velko-test-$$" \
        --signal noise --rate "$rate" --period 32 \
        --calibration "$scratch/cal/calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe" --record "$scratch/take.f32" \
        --switch-during-take "1.2 set enabled 0" --switch-during-take "2.4 set enabled 1" "${pairs[@]}"
      verdict=0
      /usr/bin/python3 "$(dirname "$0")/bypass_switch_take.py" "$scratch/take.f32" --channels "$channels" --rate "$rate" \
        --switches 2 "${pair_moments[@]}" --host-period 32 --first-stretch 0.5 1.1 --second-stretch 1.5 2.3 \
        > "$scratch/verdict.txt" || verdict=$?
      cat "$scratch/verdict.txt"
      [ "$verdict" = 3 ] || break
      echo "$row: take $take: no pair landed inside a fade; taking another"
    done
    [ "$verdict" != 3 ] || expect_fail "$row: in three takes of six pairs each, no second switch landed while the first one's fade ran"
    [ "$verdict" = 0 ] || expect_fail "$row: a Bypass turned back inside its fade played something other than the sounds around it and their crossfade"
    echo "$row: every channel crossfades at each switch, also where one turned back inside the fade"
    ;;

  state)
    # A state saved in one home, where the calibration was auto-loaded and the volume set
    # to -10 dB, restored in another whose own newest calibration differs.
    mkdir -p "$scratch/first"
    /usr/bin/python3 "$writer" "$scratch/first/Documents/RezovErizo/Calibrations" --gain-db -6 --delay 24 > /dev/null
    set_sanitizer_preload
    (
      export HOME="$scratch/first" XDG_CONFIG_HOME="$scratch/first/.config" XDG_DATA_HOME="$scratch/first/.local/share" \
             XDG_CACHE_HOME="$scratch/first/.cache" XDG_STATE_HOME="$scratch/first/.local/state"
      unset XDG_DOCUMENTS_DIR
      "${preload[@]}" "$saver" --uri "$plain" --dir "$scratch/saved" --wait-for-output 30 \
        --set "$plain:volume=0.31622776"
    ) || expect_fail "the state could not be saved with the calibration loaded"
    [ -f "$scratch/saved/state.ttl" ] || expect_fail "no state.ttl was saved"

    /usr/bin/python3 "$writer" "$scratch/other" --gain-db -3 --delay 8 --uuid 5e1f0a03-0000-4000-8000-0000000000aa \
      --name calibration_5e1f0a03_20261222_080000.tessaly-recipe > /dev/null
    run_host --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "velko-test-$$" \
      --signal noise --calibration "$scratch/other/calibration_5e1f0a03_20261222_080000.tessaly-recipe" --state "$scratch/saved"
    # -6 dB of the calibration and -10 dB of the volume; the other home's own calibration
    # would give -3 dB and 8 samples.
    expect_correction "$out" -16 24 "the restored state's calibration at its volume"
    ;;

  unconnected)
    # A host may leave ports unconnected (PipeWire's filter-chain never connects the atom ports
    # "in" and "out"): the plain build, in the small lilv host, auto-loads its calibration and
    # corrects what its connected outputs carry, with each set of ports left alone in turn.
    /usr/bin/python3 "$writer" "$scratch/unconnected/Documents/RezovErizo/Calibrations" --gain-db -6 --delay 24 > /dev/null
    set_sanitizer_preload
    left_alone=("in out" "latency" "freeWheeling enabled" "audio_in_2" "audio_out_1"
                "in out latency freeWheeling enabled audio_in_2 audio_out_2")
    for ports in "${left_alone[@]}"; do
      arguments=()
      for port in $ports; do arguments+=(--unconnected "$port"); done
      status=0
      (
        home="$scratch/unconnected"
        export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
               XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
        unset XDG_DOCUMENTS_DIR
        exec "${preload[@]}" "$saver" --uri "$plain" --dir "$scratch/unconnected-state" --wait-for-output 60 "${arguments[@]}"
      ) > "$scratch/unconnected.log" 2>&1 || status=$?
      [ "$status" = 0 ] || expect_fail "with $ports unconnected the host ended with status $status: $(tail -n 20 "$scratch/unconnected.log")"
      echo "unconnected $ports: the calibration corrected the connected outputs"
    done
    ;;

  crash)
    # Each build installs the crash handler when its host makes the first instance (the
    # Logs folder appears then): an abort of the host leaves a report of that build's tag.
    tags=("Plugin" "Plugin-16io" "Plugin-32io" "Plugin-64io")
    set_sanitizer_preload
    for i in "${!uris[@]}"; do
      home="$scratch/crash-$i"
      logs="$home/.config/RezovErizo/Logs"
      mkdir -p "$home"
      (
        export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
               XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
        unset XDG_DOCUMENTS_DIR
        exec "${preload[@]}" "$saver" --uri "${uris[$i]}" --dir "$home/saved" --wait-for-output 120
      ) > "$home/host.log" 2>&1 &
      host=$!
      for _ in $(seq 1200); do
        [ -d "$logs" ] && break
        kill -0 "$host" 2> /dev/null || break
        sleep 0.1
      done
      if [ ! -d "$logs" ]; then
        kill -9 "$host" 2> /dev/null || true
        expect_fail "${uris[$i]}: no Logs folder appeared: $(cat "$home/host.log")"
      fi
      kill -ABRT "$host"
      status=0
      wait "$host" || status=$?
      [ "$status" = 134 ] || expect_fail "${uris[$i]}: the host ended with status $status, not by SIGABRT: $(cat "$home/host.log")"
      report=$(find "$logs" -maxdepth 1 -name "RezovErizo_${tags[$i]}_*_crash.txt" | head -1)
      [ -n "$report" ] || expect_fail "${uris[$i]}: no report of ${tags[$i]} in $logs: $(ls -A "$logs")"
      header=$(sed -n '3,4p' "$report")
      [ "$header" = "Application: ${tags[$i]}"$'\n'"App Build:   1.0.0345" ] || expect_fail "${uris[$i]}: report header '$header'"
      grep -qx "Signal:      6 - SIGABRT (Abort)" "$report" || expect_fail "${uris[$i]}: $(cat "$report")"
      # An abort is reported wherever it comes from (here the host's own code): its frames
      # attribute it.
      grep -Eqx "Attribution:   (SELF|FOREIGN)" "$report" || expect_fail "${uris[$i]}: no SELF or FOREIGN attribution: $(cat "$report")"
      echo "${uris[$i]}: $(basename "$report")"
    done
    ;;

  manifest)
    # The helper makes a processor of the build to describe it, in a home of its own.
    home="$scratch/manifest-home"
    copy="$scratch/VelkoPellisk.lv2"
    mkdir -p "$home"
    cp -r "$bundles/VelkoPellisk.lv2" "$copy"
    rm -f "$copy"/*.ttl
    (
      export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
             XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
      exec "$helper" "$copy/libVelkoPellisk.so"
    ) > "$scratch/helper.log" 2>&1 || expect_fail "the manifest helper failed: $(cat "$scratch/helper.log")"
    [ -f "$copy/manifest.ttl" ] || expect_fail "no manifest was written: $(ls -A "$copy")"
    # No crash handler is installed there: it would make the Logs folder.
    [ ! -e "$home/.config/RezovErizo/Logs" ] || expect_fail "the manifest helper made the Logs folder"
    ;;

  *)
    expect_fail "unknown check $check"
    ;;
esac
