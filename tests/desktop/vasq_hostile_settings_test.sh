#!/usr/bin/env bash
# Tessaly Desktop started on hostile settings files, on a PulseAudio daemon of its own: each
# row of the table writes a settings file, starts the host, waits until it runs (its system-audio
# sink is the server's default) and quits it with SIGTERM, then checks the outcome (the file as
# the host left it, the copies kept aside), a bound on the start and the quit (guards against a
# hang, far above a normal start) and a bound on the host's peak memory against the first row,
# an ordinary file. Kept behind a link of the user's, the file is written where the link leads;
# a folder in its place is kept and the host log says the settings are not saved. Runs on a
# display (tools/with_xvfb.sh).
#
#   vasq_hostile_settings_test.sh TESSALY_DESKTOP
set -euo pipefail
app="$1"
for tool in pulseaudio pactl python3; do
  command -v "$tool" > /dev/null || { echo "vasq_hostile_settings_test: $tool is not installed (tools/bootstrap.sh --tests)" >&2; exit 2; }
done
scratch=$(mktemp -d)
daemon_pid=""
host_pid=""
. "$(dirname "$0")/../../tools/own_processes.sh"
cleanup() {
  kill_all_own
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "vasq_hostile_settings_test: $*" >&2
  for log in "$scratch"/host.log "$scratch"/home/.config/RezovErizo/Vasq/host.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2> /dev/null || echo 0; }
. "$(dirname "$0")/private_pulse_home.sh"
start_private_pulse "$scratch"

settings_dir="$home/.config/RezovErizo/Vasq"
settings="$settings_dir/settings.json"
tap_sink="tessaly_desktop_system_audio"
start_bound=180 # seconds; a sanitizer build on a loaded machine starts in well under a minute
quit_bound=60
baseline_kb=0

# One row: NAME, then the file is prepared by the function prepare_NAME; check_NAME runs after
# the host quit.
run_row() {
  local name="$1"
  rm -rf "$settings_dir"
  mkdir -p "$settings_dir"
  launcher=()
  "prepare_$name"
  local started=$SECONDS
  VELKO_VASQ_DEBUG_LOG=1 "${launcher[@]}" "$app" --no-tray > "$scratch/host.log" 2>&1 &
  host_pid=$!
  own "$host_pid"
  wait_for "$host_pid" "$start_bound" default_sink_is "$tap_sink" \
    || fail "$name: the host did not run within $start_bound s"
  local start_s=$((SECONDS - started))
  local peak
  peak=$(peak_kb "$host_pid")
  local quit_at=$SECONDS
  quit_host_by_term "$name"
  host_pid=""
  wait_for "$daemon_pid" 30 default_sink_is speakers || fail "$name: the default sink was not put back"
  echo "vasq_hostile_settings_test: $name: ran after ${start_s} s, quit in $((SECONDS - quit_at)) s, peak ${peak} kB"
  if [ "$baseline_kb" = 0 ]; then
    baseline_kb=$peak
  elif [ "$peak" -gt $((baseline_kb + 300 * 1024)) ]; then
    fail "$name: peak memory ${peak} kB, the ordinary file's ${baseline_kb} kB"
  fi
  "check_$name"
}
copies() { find "$settings_dir" -maxdepth 1 -name 'settings.json.corrupt-*' | wc -l; }
rows_in_file() { # KIND: the number of rows of "inputs" or "outputs" in the file now
  python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1], encoding="utf-8")).get(sys.argv[2], [])))' "$settings" "$1"
}
size_of() { stat -c %s "$1"; }
rows_file() { # INPUT_ROW COUNT OUTPUT_ROW COUNT
  python3 - "$settings" "$@" << 'PY'
import sys
path, inp, n_in, out, n_out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
with open(path, "w", encoding="utf-8") as f:
    f.write('{"inputs":[' + ",\n".join([inp] * n_in) + '],"outputs":[' + ",\n".join([out] * n_out) + "]}\n")
PY
}
sys_row='{"id":"sys","driver":"macTap"}'
out_row='{"id":"out","driver":"coreAudio"}'

# The ordinary file: one source and one output row (the memory baseline).
prepare_ordinary() { rows_file "$sys_row" 1 "$out_row" 1; }
check_ordinary() { [ "$(copies)" = 0 ] || fail "ordinary: a copy was kept aside"; }

# 10,000 rows (about 330 KiB): started at once, rows beyond what an edit makes not written back.
prepare_ten_thousand_rows() { rows_file "$sys_row" 10000 "$out_row" 1; before=$(size_of "$settings"); }
check_ten_thousand_rows() {
  [ "$(size_of "$settings")" -le "$before" ] || fail "ten_thousand_rows: the file grew to $(size_of "$settings") bytes"
  if [ "$(size_of "$settings")" != "$before" ]; then
    [ "$(rows_in_file inputs)" -le 1 ] || fail "ten_thousand_rows: $(rows_in_file inputs) input rows written back"
  fi
  grep -aqF "beyond what an edit makes were left out" "$settings_dir/host.log" \
    || fail "ten_thousand_rows: the host log does not say the rows were left out"
}

# 3,000 rows (about 100 KiB), which took 20 s to start when every row was read and saved.
prepare_three_thousand_rows() { rows_file "$sys_row" 3000 "$out_row" 1; before=$(size_of "$settings"); }
check_three_thousand_rows() {
  [ "$(size_of "$settings")" -le "$before" ] || fail "three_thousand_rows: the file grew to $(size_of "$settings") bytes"
}

# A million rows within the largest file read (4 MiB): one source row, then empty objects.
prepare_a_million_rows() {
  python3 - "$settings" "$sys_row" "$out_row" << 'PY'
import sys
path, first, out = sys.argv[1:4]
with open(path, "w", encoding="utf-8") as f:
    f.write('{"inputs":[' + first + ",\n" + ",\n".join(["{}"] * 1000000) + '],"outputs":[' + out + "]}\n")
PY
  before=$(size_of "$settings")
  [ "$before" -le 4194304 ] || fail "a_million_rows: the file is larger than the reader's bound"
}
check_a_million_rows() { [ "$(size_of "$settings")" -le "$before" ] || fail "a_million_rows: the file grew"; }

# A sparse file of 2 GiB: refused for its size, its first MiB copied aside with a note.
prepare_huge_sparse() { printf '{"lastTab":"routing",' > "$settings"; truncate -s 2G "$settings"; }
check_huge_sparse() {
  [ "$(copies)" = 1 ] || fail "huge_sparse: $(copies) copies, not one"
  local copy
  copy=$(find "$settings_dir" -maxdepth 1 -name 'settings.json.corrupt-*')
  [ "$(size_of "$copy")" = 1048576 ] || fail "huge_sparse: the copy holds $(size_of "$copy") bytes"
  grep -qF "of 2147483648 bytes of $settings" "$settings_dir"/settings.json.size-*.txt \
    || fail "huge_sparse: no note of the whole size"
}

# A top-level array: the fresh settings, the array kept aside before they are saved.
prepare_top_level_array() { printf '[{"sink":"kept"}]' > "$settings"; }
check_top_level_array() {
  [ "$(copies)" = 1 ] || fail "top_level_array: $(copies) copies, not one"
  [ "$(cat "$settings_dir"/settings.json.corrupt-*)" = '[{"sink":"kept"}]' ] || fail "top_level_array: the copy differs"
}

# A broken file beside many copies of earlier starts: no more than a few are kept.
prepare_broken_again() {
  printf '{broken' > "$settings"
  for i in 1 2 3 4 5; do printf 'x' > "$settings_dir/settings.json.corrupt-100$i"; done
}
check_broken_again() { [ "$(copies)" = 5 ] || fail "broken_again: $(copies) copies: one was added past the bound"; }

# A file the host may not read (mode 000, the host without the power to read past file modes,
# which root has): neither read nor copied, so it is never saved over; the host runs on the
# defaults in memory and its log says so.
prepare_unreadable() {
  printf '{"lastTab":"routing","enabled":false,"powerMode":"performance"}' > "$settings"
  cp "$settings" "$scratch/unreadable.before"
  chmod 000 "$settings"
  launcher=(setpriv --bounding-set=-dac_override,-dac_read_search)
}
check_unreadable() {
  chmod 600 "$settings"
  cmp -s "$settings" "$scratch/unreadable.before" || fail "unreadable: the file was replaced"
  grep -aqF "so it is kept as it is and this run's settings stay in memory until it can be read" "$settings_dir/host.log" \
    || fail "unreadable: the host log does not say the file is kept"
}

# The file kept in a dotfiles folder behind a link: read through it, and the host's own save at
# its start (the default output the tap replaced) writes where the link leads; the link stays.
dotfiles="$scratch/dotfiles"
remembered_default() { # FILE: the previousDefaultSink the file holds
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8")).get("previousDefaultSink", ""))' "$1"
}
prepare_live_link() {
  rm -rf "$dotfiles"
  mkdir -p "$dotfiles"
  printf '{"lastTab":"routing"}' > "$dotfiles/vasq.json"
  ln -s "$dotfiles/vasq.json" "$settings"
}
check_live_link() {
  [ -L "$settings" ] && [ "$(readlink "$settings")" = "$dotfiles/vasq.json" ] || fail "live_link: the link was not kept"
  [ "$(remembered_default "$dotfiles/vasq.json")" = speakers ] || fail "live_link: the host's save did not reach the linked file"
  python3 -c 'import json, sys; assert json.load(open(sys.argv[1], encoding="utf-8"))["lastTab"] == "routing"' "$dotfiles/vasq.json" \
    || fail "live_link: the linked file lost what it held"
  [ -z "$(find "$settings_dir" "$dotfiles" -name '.*.tmp')" ] || fail "live_link: a temporary file was left"
}
# A dangling link into a folder that exists: its file is made there.
prepare_dangling_link() {
  rm -rf "$dotfiles"
  mkdir -p "$dotfiles"
  ln -s "$dotfiles/new.json" "$settings"
}
check_dangling_link() {
  [ -L "$settings" ] && [ "$(readlink "$settings")" = "$dotfiles/new.json" ] || fail "dangling_link: the link was not kept"
  [ "$(remembered_default "$dotfiles/new.json")" = speakers ] || fail "dangling_link: the link's file was not made"
}
# A folder where the file must be: kept with what it holds, and the host log says the settings
# are not saved.
prepare_folder_in_place() {
  mkdir -p "$settings"
  printf 'mine' > "$settings/keep"
}
check_folder_in_place() {
  [ "$(cat "$settings/keep")" = mine ] || fail "folder_in_place: the folder was not kept"
  grep -aqF "[settings] could not write $settings ($settings is a folder where the file must be" "$settings_dir/host.log" \
    || fail "folder_in_place: the host log does not say the settings are not saved"
}

for row in ordinary unreadable three_thousand_rows ten_thousand_rows a_million_rows huge_sparse top_level_array broken_again \
  live_link dangling_link folder_in_place; do
  run_row "$row"
done
echo "vasq_hostile_settings_test: ok"
