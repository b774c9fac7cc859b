#!/usr/bin/env bash
# Runs a command with a /dev/shm of its own when this runs as root (a mount namespace with an
# empty tmpfs there), else as it is. libjack keeps the database of every JACK client of the
# machine in /dev/shm/jack_db-UID and holds its locks in the same files: a client killed while
# it holds one (a test that ends a program by SIGKILL at a random moment of its start, while it
# looks for JACK servers) leaves it locked, and every JACK client of the machine opened after
# it then hangs. Tests that kill programs outright run here, so that such a lock stays theirs.
#
#   tests/support/with_own_shm.sh COMMAND [ARGUMENTS...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: with_own_shm.sh COMMAND [ARGUMENTS...]" >&2; exit 2; }
if [ "${REZOVERIZO_OWN_SHM:-}" != 1 ] && [ "$(id -u)" = 0 ] && command -v unshare > /dev/null \
   && unshare -m true 2> /dev/null; then
  exec unshare -m --propagation private /usr/bin/env REZOVERIZO_OWN_SHM=1 bash -c \
    'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' with_own_shm "$@"
fi
exec "$@"
