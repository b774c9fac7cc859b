#!/usr/bin/env bash
# A big calibration loaded as the plug-in loads it, beside NumPy's np.load of the same archive:
# big_calibration.py writes ROUTES routes of TAPS taps with NumPy (np.savez; 1024 x 65536 taps
# by default, 268 MB), then ROUNDS rounds each run calibration_load_bench (read, parse, engine
# build, first sound; one process per run) and /usr/bin/python3 reading every array of the
# archive with np.load, in turn, the order swapped every round (A B, B A, ...), every process
# pinned to the same cores. It prints every round and the medians with their ranges: the
# plug-in's read and parse against np.load, the engine build, the peaks of resident memory,
# and whether read, parse and build took at most twice np.load plus the build. Last, the same
# calibration written with np.savez_compressed, as the service writes its calibrations, is
# loaded once and its message printed.
#
# usage: bench/calibration_load_bench.sh [ROUNDS] [ROUTES] [TAPS]
#   BENCH_CORES (default 11-14): the cores every process is pinned to.
#   Needs build/release/bench/calibration_load_bench (cmake --build build/release --target
#   calibration_load_bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-12}
routes=${2:-1024}
taps=${3:-65536}
cores=${BENCH_CORES:-11-14}
bench="$root/build/release/bench/calibration_load_bench"
[ -x "$bench" ] || { echo "calibration_load_bench.sh: build $bench first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PYTHONPATH="$root/tools" /usr/bin/python3 "$root/bench/big_calibration.py" "$work/big.npz" "$routes" "$taps" stored
PYTHONPATH="$root/tools" /usr/bin/python3 "$root/bench/big_calibration.py" "$work/big_compressed.npz" "$routes" "$taps" compressed

cat > "$work/np_load.py" <<'PY'
import json, resource, sys, time
import numpy as np
start = time.perf_counter()
with np.load(sys.argv[1]) as archive:
    arrays = {name: archive[name] for name in archive.files}
ms = (time.perf_counter() - start) * 1e3
print(json.dumps({"np_load_ms": round(ms, 1), "np_peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "np_bytes": sum(a.nbytes for a in arrays.values())}))
PY

ours() { taskset -c "$cores" "$bench" "$work/big.npz" 64 2>/dev/null; }
numpy() { taskset -c "$cores" /usr/bin/python3 "$work/np_load.py" "$work/big.npz"; }

# Both read the file from the page cache: one untimed run of each first.
ours > /dev/null
numpy > /dev/null
: > "$work/rounds"
for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then a=$(ours); b=$(numpy); else b=$(numpy); a=$(ours); fi
  printf '{"round": %d, "load": %s, "avg1": %s, "np": %s}\n' "$r" "$a" "$(cut -d' ' -f1 /proc/loadavg)" "$b" >> "$work/rounds"
done

compressed=$(taskset -c "$cores" "$bench" "$work/big_compressed.npz" 64 2>/dev/null || true)

/usr/bin/python3 - "$work/rounds" "$compressed" "$(stat -c %s "$work/big.npz")" "$(stat -c %s "$work/big_compressed.npz")" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
MB = 1e6
def col(f):
    return [f(r) for r in rows]
def show(name, values, unit="ms", scale=1.0):
    v = [x / scale for x in values]
    each = "%.2f" if unit == "x" else "%.0f"
    print("%-34s median %8.2f %s  range %.2f to %.2f  rounds %s" % (name, statistics.median(v), unit, min(v), max(v),
          ", ".join(each % x for x in v)))
for r in rows:
    if "failed" in r["load"]:
        sys.exit("calibration_load_bench: round %d failed: %s" % (r["round"], r["load"]["failed"]))
print("archive: %.0f MB stored, %.0f MB compressed; load average %s" % (int(sys.argv[3]) / MB,
      int(sys.argv[4]) / MB, " ".join(str(r["avg1"]) for r in rows)))
show("read + parse (ms)", col(lambda r: r["load"]["load_ms"]))
show("np.load of every array (ms)", col(lambda r: r["np"]["np_load_ms"]))
show("read + parse / np.load", col(lambda r: r["load"]["load_ms"] / r["np"]["np_load_ms"]), "x")
show("engine build (ms)", col(lambda r: r["load"]["build_ms"]))
show("first sound after build (ms)", col(lambda r: r["load"]["sound_ms"]))
show("read + parse + build (ms)", col(lambda r: r["load"]["load_ms"] + r["load"]["build_ms"]))
show("2 x np.load + build (ms)", col(lambda r: 2 * r["np"]["np_load_ms"] + r["load"]["build_ms"]))
show("peak RSS, read + parse (MB)", col(lambda r: r["load"]["load_peak"]), "MB", MB)
show("peak RSS, build (MB)", col(lambda r: r["load"]["build_peak"]), "MB", MB)
show("RSS after build (MB)", col(lambda r: r["load"]["build_after"]), "MB", MB)
show("peak RSS, np.load (MB)", col(lambda r: r["np"]["np_peak"]), "MB", MB)
first = rows[0]["load"]
print("held: impulse responses %.0f MB, engine spectra %.0f MB, engine working buffers %s, arrays np.load made %.0f MB"
      % (first["tap_bytes"] / MB, first["spectra_bytes"] / MB,
         "%.0f MB" % (first["working_bytes"] / MB) if "working_bytes" in first else "not reported",
         rows[0]["np"]["np_bytes"] / MB))
met = sum(1 for r in rows if r["load"]["load_ms"] + r["load"]["build_ms"] <= 2 * r["np"]["np_load_ms"] + r["load"]["build_ms"])
print("rounds within twice np.load plus the build: %d of %d; every round sounded: %s"
      % (met, len(rows), all(r["load"]["sounds"] for r in rows)))
print("compressed archive: %s" % (json.loads(sys.argv[2]).get("failed", "loaded") if sys.argv[2] else "no answer"))
PY
