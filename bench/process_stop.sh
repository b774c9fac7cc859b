# Sourced by the bench scripts: stop_pid PID stops one process they started, asking first (SIGTERM,
# up to 10 s) and then killing it, and reaps it; an empty PID does nothing.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
