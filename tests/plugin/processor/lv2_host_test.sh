#!/usr/bin/env bash
# The built LV2 plug-ins in real LV2 tools: lv2ls lists the four builds, lv2info shows
# each build's audio ports, and jalv runs the plain build against a JACK server with the
# dummy driver, whose output stays silent while no calibration is loaded.
#
#   lv2_host_test.sh CHECK BUNDLE_DIR PROBE RUN_SCRIPT
#
# CHECK is list, ports or silence. The silence check starts its own JACK server under a
# name of its own and stops it (and jalv) on every exit.
set -euo pipefail

check="$1"
bundles="$(cd "$2" && pwd)"
probe="$3"
run_script="$4"
export LV2_PATH="$bundles"

plain="urn:rezoverizo:velko-pellisk"
uris=("$plain" "$plain-16x16" "$plain-32x32" "$plain-64x64")
expect_fail() { echo "FAIL: $1" >&2; exit 1; }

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

  silence)
    # The probe's own loopback shows that the measurement sees a tone where there is one.
    server="velko-test-$$"
    out=$("$run_script" --bundles "$bundles" --probe "$probe" --uri "$plain" --channels 2 --seconds 1 --server "$server" --loopback-check)
    echo "$out"
    loopback=$(grep "probe loopback check:" <<< "$out")
    grep -q "out_rms_db=-15.0 .*nonzero_out_samples=96000 " <<< "$loopback" || expect_fail "the probe does not measure its own tone: $loopback"
    summary=$(grep "^in_rms_db=" <<< "$out" | tail -n 1)
    grep -q "in_rms_db=-15.0 " <<< "$summary" || expect_fail "the tone did not reach the plug-in: $summary"
    grep -q "out_peak=0 nonzero_out_samples=0 " <<< "$summary" || expect_fail "the output is not silent without a calibration: $summary"
    grep -q "samples=96000 " <<< "$summary" || expect_fail "one second of both channels was not measured: $summary"
    ;;

  *)
    expect_fail "unknown check $check"
    ;;
esac
