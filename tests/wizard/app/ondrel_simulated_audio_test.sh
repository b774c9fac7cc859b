#!/usr/bin/env bash
# A REZOVERIZO_SIMULATED_AUDIO that names no readable room stops Ondrel at once, with a
# message naming the setting and the reason, before any window or instance claim (the crash
# handler, in place before the room is read, is all that ran).
#
#   ondrel_simulated_audio_test.sh ONDREL
set -euo pipefail
ondrel="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "ondrel_simulated_audio_test: $*" >&2; exit 1; }

printf '{ "devices": [' > "$scratch/truncated.json"
printf '{ "paths": [] }' > "$scratch/no-devices.json"

# file | the reason the message must give (empty: the JSON reader's own words, any)
cases=(
  "$scratch/missing.json|cannot read $scratch/missing.json"
  "$scratch/truncated.json|"
  "$scratch/no-devices.json|a room needs a \"devices\" list"
)
for entry in "${cases[@]}"; do
  file="${entry%%|*}"
  expected="${entry#*|}"
  status=0
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" REZOVERIZO_SIMULATED_AUDIO="$file" \
    "$ondrel" > "$scratch/out.log" 2> "$scratch/err.log" < /dev/null || status=$?
  [ "$status" -eq 1 ] || fail "$file: exit status $status, wanted 1: $(cat "$scratch/err.log")"
  grep -qF "Ondrel: cannot use the simulated room that REZOVERIZO_SIMULATED_AUDIO names ($file): " "$scratch/err.log" \
    || fail "$file: the setting and its file are not named: $(cat "$scratch/err.log")"
  grep -qE '\): .+$' "$scratch/err.log" || fail "$file: no reason given: $(cat "$scratch/err.log")"
  grep -qF "$expected" "$scratch/err.log" || fail "$file: '$expected' missing from: $(cat "$scratch/err.log")"
  # Only the crash handler, installed first so that reading the room is covered, made its folder.
  made=$(ls -A "$scratch/home/.config/RezovErizo" 2>/dev/null | grep -vx Logs || true)
  [ -z "$made" ] || fail "$file: Ondrel started before refusing the room: $made"
done
echo "ondrel_simulated_audio_test: passed"
