#!/usr/bin/env bash
# The README's stand-in service (standin_account) answers the wizard's reachability
# check healthy and, signed in, the account's (empty) measurement list; a request it
# does not know gets 404 and is named on its standard error and in its request log; all
# are listed among the requests it received when its standard input ends.
#
#   standin_reachability_test.sh STANDIN_ACCOUNT
set -euo pipefail
standin="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "standin_reachability_test: $*" >&2; exit 1; }

mkfifo "$scratch/input"
printf 'calibration bytes' > "$scratch/calibration.npz"
HOME="$scratch" "$standin" --calibration c-1 "$scratch/calibration.npz" --request-log "$scratch/requests.log" \
  < "$scratch/input" > "$scratch/output" 2> "$scratch/errors" &
pid=$!
exec 3> "$scratch/input"
for _ in $(seq 600); do
  [ -s "$scratch/output" ] && break
  kill -0 "$pid" 2> /dev/null || fail "the stand-in ended at start"
  sleep 0.1
done
base=$(head -n 1 "$scratch/output")
[ -n "$base" ] || fail "the stand-in gave no address"

health=$(curl -s -w ' %{http_code}' "$base/api/health")
[ "$health" = '{"status":"healthy","service":"qirv-api"} 200' ] || fail "/api/health answered '$health'"
unknown=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH "$base/api/no-such-thing")
[ "$unknown" = 404 ] || fail "an unknown request answered $unknown"
# The list is the account's: a request without its token is refused.
refused=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/measurements/")
[ "$refused" = 401 ] || fail "the measurement list without a token answered $refused"

exec 3>&-
wait "$pid" || fail "the stand-in ended with $?"
grep -qxF "GET /api/health" "$scratch/output" || fail "the health request is not listed: $(cat "$scratch/output")"
grep -qxF "PATCH /api/no-such-thing" "$scratch/output" || fail "the unknown request is not listed: $(cat "$scratch/output")"
grep -qxF "standin_account: not served: PATCH /api/no-such-thing" "$scratch/errors" || fail "not named on standard error: $(cat "$scratch/errors")"
grep -qxF "(not served, 404) PATCH /api/no-such-thing" "$scratch/requests.log" || fail "not marked in the request log: $(cat "$scratch/requests.log")"
! grep -q "not served.*health" "$scratch/errors" || fail "the health check reported as not served"
echo "standin_reachability_test: passed"
