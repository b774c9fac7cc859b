#!/usr/bin/env bash
# The build stamps' writer (cmake/write_build_stamp.cmake) on a scratch source tree of its
# own: the header is written on the first run and rewritten only when what it stamps
# changes (a source's content, a file added, a second folder's source, the text around
# the time); a run over an unchanged tree (also one whose files were only touched) leaves
# the header's bytes and its modification time alone, so that nothing is recompiled or
# relinked. SOURCE_DATE_EPOCH fixes the time.
#   build_stamp_test.sh CMAKE SCRIPT
set -euo pipefail
cmake_program="$1" script="$2"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src/knob" "$scratch/web"
echo 'int a;' > "$scratch/src/knob/a.cpp"
echo '<p>page</p>' > "$scratch/web/page.html"
header="$scratch/out/stamp.h"
mkdir -p "$scratch/out"
failures=0

stamp() { # TEXT [ENV...]
  local text="$1"
  shift
  env "$@" "$cmake_program" "-DROOTS=$scratch/src:$scratch/web" "-DOUTPUT=$header" -DMACRO=TEST_STAMP "-DTEXT=$text" \
    -P "$script"
}
# A rewrite goes through a new file renamed into place: its inode tells it even within one second.
state() { [ -e "$header" ] && { stat -c '%y %i' "$header"; cat "$header"; } || echo none; }
check() { # WHAT WANT(same|new) BEFORE
  local after
  after=$(state)
  if [ "$2" = same ] && [ "$after" != "$3" ]; then
    echo "FAIL: $1: the header was rewritten"; failures=$((failures + 1))
  elif [ "$2" = new ] && [ "$after" = "$3" ]; then
    echo "FAIL: $1: the header was left as it was"; failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

# The first run writes the text with the time in place of <time>.
stamp "1.0.0 <time>"
grep -Eq '^#define TEST_STAMP "1\.0\.0 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"$' "$header" \
  || { echo "FAIL: the first run wrote:"; cat "$header"; failures=$((failures + 1)); }

# Each row: what is done to the tree (a shell line), the text, and whether the header changes.
rows=(
  "true|1.0.0 <time>|same|run again over the same tree"
  "touch $scratch/src/knob/a.cpp $scratch/web/page.html|1.0.0 <time>|same|sources touched, not changed"
  "echo 'int b;' > $scratch/src/knob/a.cpp|1.0.0 <time>|new|a source changed"
  "true|1.0.0 <time>|same|run again after the change"
  "echo 'int c;' > $scratch/src/knob/c.h|1.0.0 <time>|new|a header added"
  "echo '<p>new</p>' > $scratch/web/page.html|1.0.0 <time>|new|the second folder's page changed"
  "true|1.0.1 <time>|new|the version changed"
  "true|1.0.1 <time>|same|run again with the new version"
)
for row in "${rows[@]}"; do
  IFS='|' read -r action text want what <<< "$row"
  before=$(state)
  bash -c "$action"
  stamp "$text"
  check "$what" "$want" "$before"
done

# The digest stands in for <hash>, and it is the one the header records.
stamp "x+<hash>@<time>"
digest=$(sed -n 's|^// inputs ||p' "$header")
grep -q "^#define TEST_STAMP \"x+$digest@" "$header" && [ ${#digest} = 16 ] \
  || { echo "FAIL: <hash> is not the inputs' digest:"; cat "$header"; failures=$((failures + 1)); }

# A reproducible build's time.
echo 'int d;' > "$scratch/src/knob/a.cpp"
stamp "1.0.0 <time>" SOURCE_DATE_EPOCH=86400
grep -q '^#define TEST_STAMP "1.0.0 1970-01-02 00:00:00"$' "$header" \
  || { echo "FAIL: SOURCE_DATE_EPOCH was not used:"; cat "$header"; failures=$((failures + 1)); }

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
