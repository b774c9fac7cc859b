#!/bin/sh
# One side of the knob network tests: a private system bus and an avahi-daemon that see
# only this side's veth, inside the side's network namespace and a mount namespace of its
# own (the caller runs this under `ip netns exec NS unshare --mount`), so that nothing
# reaches the machine's own bus or /run. Writes the daemons' pids into the folder.
#
#   knob_netns_side.sh start DIR SIDE INTERFACE HOSTNAME   bus and daemon
#   knob_netns_side.sh avahi DIR SIDE INTERFACE HOSTNAME   the daemon again (run under
#                                                            nsenter into the bus's namespaces)
set -eu
mode=$1 dir=$2 side=$3 interface=$4 host=$5

bus="$dir/$side.bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus"

if [ "$mode" = start ]; then
  # Private run folders: the daemons' fixed paths (/run/dbus, /run/avahi-daemon) are
  # this side's own.
  mkdir -p /run/dbus /run/avahi-daemon
  mount -t tmpfs -o mode=0755 tmpfs /run/dbus
  mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon

  cat > "$dir/$side-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus</listen>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$dir/$side-bus.conf" --fork --print-pid=1 > "$dir/$side-dbus.pid"
fi

cat > "$dir/$side-avahi.conf" <<EOF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
ratelimit-interval-usec=0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
[rlimits]
EOF
rm -f /run/avahi-daemon/pid
avahi-daemon -f "$dir/$side-avahi.conf" --no-chroot --no-drop-root --no-rlimits --no-proc-title -D \
  2>> "$dir/$side-avahi.log"
cp /run/avahi-daemon/pid "$dir/$side-avahi.pid"
