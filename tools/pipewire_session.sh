# A PipeWire session of a run's own: PipeWire, then its session manager (WirePlumber) and its
# PulseAudio-protocol server (pipewire-pulse, listening on $XDG_RUNTIME_DIR/pulse/native),
# ended together. Run under a D-Bus session of the run's own, with the run's XDG_RUNTIME_DIR:
#
#   setsid dbus-run-session sh tools/pipewire_session.sh > LOG 2>&1 &
pipewire &
until pw-cli info 0 > /dev/null 2>&1; do sleep 0.05; done
wireplumber &
pipewire-pulse &
wait
