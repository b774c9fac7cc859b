#!/usr/bin/env bash
# What a replaced engine held goes back to the system: the 64x64 build in jalv on a JACK server
# with the dummy driver, a calibration of 512 matrix routes of 65536 taps replaced by another
# and back again while jalv plays (bench/replace_while_playing.sh, jalv's own preset command),
# eight times. Each replacement builds the new engine beside the playing one and frees the old;
# jalv's resident memory after the last must be within a tenth of what it was after the first,
# beyond what the plug-in's caches grew by meanwhile (their own accounting, read from the
# process's share registry; where it cannot be read, nothing is allowed for it).
#
# An engine's convolver memory that stayed resident once freed grew jalv by some 16 MB a
# replacement (32 MB every second one): 126 MB, 14 % of the first, after eight. The figures
# are read after each take, with no timing in them: a loaded machine changes when a
# replacement ends, not what it leaves behind.
#
#   jalv_replacement_memory_test.sh REPLACE_WHILE_PLAYING RELEASE_BUNDLES PROBE SAVER
set -euo pipefail

replace="$1"
bundles="$2"
probe="$3"
saver="$4"
[ -d "$bundles" ] || { echo "FAIL: no release bundles in $bundles (tools/test.sh builds them)" >&2; exit 1; }
replacements=8
allowed_percent=10

# Pinned as the bench is, to the machine's last four cores.
cores=$(nproc)
pin=()
[ "$cores" -lt 4 ] || pin=(--cpus "$((cores - 4))-$((cores - 1))")

# jalv's console takes no "-" in a preset's path, so the scratch folder's name is letters and
# digits only.
scratch=$(mktemp -u /tmp/replacememXXXXXXXX)
out=$(bash "$replace" --bundles "$bundles" --probe "$probe" --saver "$saver" --channels 64 --routes 512 --taps 65536 \
        --replacements "$replacements" --scratch "$scratch" "${pin[@]}" 2>&1) \
  || { echo "$out" >&2; echo "FAIL: the replacements did not run to their end" >&2; exit 1; }
echo "$out"

rows=$(awk '$1 ~ /^[0-9]+$/ && ($2 == "a" || $2 == "b") && NF >= 14' <<< "$out")
[ "$(wc -l <<< "$rows")" = "$replacements" ] || { echo "FAIL: not $replacements measured replacements in the output" >&2; exit 1; }
# Per row: jalv's resident MB (column 13) and what the caches hold by their own accounting
# (resident engines, the calibration cache and the shared blocks; 0 where not read).
read -r first_rss first_held last_rss last_held <<< "$(awk '
  { held = 0
    for (i = 15; i <= NF; ++i) if ($i ~ /^(resident|cache|blocks)=[0-9]+$/) { split($i, kv, "="); held += kv[2] }
    if (NR == 1) { fr = $13; fh = held }
    lr = $13; lh = held }
  END { print fr, fh, lr, lh }' <<< "$rows")"
for figure in "$first_rss" "$last_rss"; do
  [[ "$figure" =~ ^[0-9]+$ ]] || { echo "FAIL: jalv's resident memory was not read after every replacement" >&2; exit 1; }
done
grown=$((last_held > first_held ? last_held - first_held : 0))
limit=$((first_rss + first_rss * allowed_percent / 100 + grown))
echo "jalv's resident memory: $first_rss MB after the first replacement, $last_rss MB after the ${replacements}th;" \
     "the caches held $first_held MB and $last_held MB by their accounting; at most $limit MB expected"
if [ "$last_rss" -gt "$limit" ]; then
  echo "FAIL: jalv grew from $first_rss to $last_rss MB over $replacements replacements, beyond $allowed_percent % of the first" \
       "and the $grown MB its caches grew by: memory a replaced engine freed stays the process's" >&2
  exit 1
fi
