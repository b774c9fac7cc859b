# Shared by the jalv tests that drive the fake knob helper; sourced, not run. The caller
# sets `work` (the folder with the fake's fake.out) and opens descriptor 4 on its fake.in.

expect_fail() { echo "FAIL: $1" >&2; exit 1; }

# Up to 60 s for a condition: a loaded machine may take long to load the plug-in.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  expect_fail "$what did not happen within 60 s"
}

# Sends one command to the fake and prints its answer.
request() {
  local before
  before=$(wc -l < "$work/fake.out")
  echo "$1" >&4
  for _ in $(seq 300); do
    if [ "$(wc -l < "$work/fake.out")" -gt "$before" ]; then
      sed -n "$((before + 1))p" "$work/fake.out"
      return 0
    fi
    sleep 0.1
  done
  expect_fail "the fake knob helper did not answer '$1'"
}

# The frames of one type (two hex digits) the fake received, one per line, in order.
frames_of_type() {
  local frame
  for frame in $(request frames | cut -d' ' -f2-); do
    [ "${frame:4:2}" = "$1" ] && echo "$frame"
  done
  return 0
}
count_of_type() { frames_of_type "$1" | grep -c . || true; }
has_frames() { [ "$(count_of_type "$1")" -ge "$2" ]; }
