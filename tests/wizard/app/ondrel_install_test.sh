#!/usr/bin/env bash
# `cmake --install` of this build folder into scratch prefixes: Ondrel and Tessaly Desktop
# in bin, each with a desktop entry that desktop-file-validate passes, that starts the
# installed program and names its icon, installed in share/icons/hicolor;
# the launchd stand-in, Tilmet and its Orskel in libexec/rezoverizo; the four LV2 bundles
# in the prefix's lib/lv2, or, for a home's .local, in that home's .lv2, whatever HOME the
# install runs with (the build folder was configured under yet another). The install's last
# line names the bundles' folder, where lv2ls then lists the four plug-ins: for the home as
# its user with no LV2_PATH, for the prefix of its own through the LV2_PATH that line says to
# set. The installed Ondrel then starts from its desktop entry and quits on SIGTERM. Runs on
# a display (tools/with_xvfb.sh).
#
#   ondrel_install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "ondrel_install_test: $*" >&2; exit 1; }
home="$scratch/home"
# The HOME every install runs with: neither the home installed into nor the build's.
elsewhere="$scratch/elsewhere"
mkdir -p "$home" "$elsewhere"

install_into() { # PREFIX: the install's output in $scratch/install.log, its last line in $last_line
  HOME="$elsewhere" cmake --install "$build" --prefix "$1" > "$scratch/install.log" 2>&1 \
    || fail "cmake --install failed (the targets ondrel, tessaly_desktop, rezoverizo_launchctl, tilmet, orskel and velko_pellisk_lv2 must be built): $(tail -5 "$scratch/install.log")"
  last_line=$(tail -n 1 "$scratch/install.log")
}
check_bundles() { # LV2_DIR
  local bundle
  for bundle in VelkoPellisk VelkoPellisk16x16 VelkoPellisk32x32 VelkoPellisk64x64; do
    [ -f "$1/$bundle.lv2/manifest.ttl" ] && [ -f "$1/$bundle.lv2/lib$bundle.so" ] || fail "no bundle $bundle.lv2 in $1"
  done
}
# The bundles' folder as the install's last line names it ("" when the line names none), for a
# folder LV2 hosts search by default or one they do not.
default_suffix=", which LV2 hosts search by default."
elsewhere_suffix=", which LV2 hosts do not search by default: set LV2_PATH for them"
named_folder() { # default|elsewhere
  local line="${last_line#-- The LV2 bundles are in }"
  [ "$line" != "$last_line" ] || { echo ""; return; }
  case "$1" in
    default) [ "${line%"$default_suffix"}" != "$line" ] && echo "${line%"$default_suffix"}" || echo "" ;;
    elsewhere) [ "${line%%"$elsewhere_suffix"*}" != "$line" ] && echo "${line%%"$elsewhere_suffix"*}" || echo "" ;;
  esac
}
# lv2ls, as the user of HOME with LV2_PATH as given ("" for none), lists the four builds.
plain_uri="urn:rezoverizo:velko-pellisk"
check_listed() { # HOME LV2_PATH WHAT
  local listed uri
  if [ -n "$2" ]; then
    listed=$(HOME="$1" LV2_PATH="$2" lv2ls)
  else
    listed=$(env -u LV2_PATH HOME="$1" lv2ls)
  fi
  for uri in "$plain_uri" "$plain_uri-16x16" "$plain_uri-32x32" "$plain_uri-64x64"; do
    grep -qxF "$uri" <<< "$listed" || fail "$3: lv2ls does not list $uri (it lists: $(tr '\n' ' ' <<< "$listed"))"
  done
}

# --- A prefix of its own.
prefix="$scratch/opt/room suite"
install_into "$prefix"
for program in bin/ondrel bin/tessaly-desktop libexec/rezoverizo/launchctl libexec/rezoverizo/Tilmet libexec/rezoverizo/Orskel; do
  [ -x "$prefix/$program" ] || fail "$program is not installed"
done
check_bundles "$prefix/lib/lv2"
[ ! -e "$home/.lv2" ] && [ ! -e "$elsewhere/.lv2" ] || fail "a prefix of its own put bundles into a home's .lv2"
[ "$(named_folder elsewhere)" = "$prefix/lib/lv2" ] \
  || fail "the install's last line does not name $prefix/lib/lv2 as a folder to set LV2_PATH to: $last_line"
# The LV2_PATH the line gives, as the user of the HOME it runs with reads it: the bundles' folder
# and the default path after it.
suggested=$(sed -n 's/.* e\.g\. export LV2_PATH="\(.*\)"$/\1/p' <<< "$last_line")
[ "$suggested" = "$prefix/lib/lv2:\$HOME/.lv2:/usr/local/lib/lv2:/usr/lib/lv2" ] \
  || fail "the install's last line suggests the LV2_PATH '$suggested': $last_line"
check_listed "$elsewhere" "${suggested//\$HOME/$elsewhere}" "the prefix of its own"
entry="$prefix/share/applications/com.rezoverizo.Ondrel.desktop"
[ -f "$entry" ] || fail "no desktop entry"
desktop-file-validate "$entry" || fail "the desktop entry does not validate: $(cat "$entry")"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$prefix/bin/ondrel\"" ] || fail "desktop entry $exec_line"
# Every program's entry: it validates, starts the installed program and names an icon that
# is installed where icon themes look.
for named in "com.rezoverizo.Ondrel ondrel" "com.rezoverizo.TessalyDesktop tessaly-desktop"; do
  set -- $named
  each="$prefix/share/applications/$1.desktop"
  [ -f "$each" ] || fail "no desktop entry $1.desktop"
  desktop-file-validate "$each" || fail "$1.desktop does not validate: $(cat "$each")"
  [ "$(grep '^Exec=' "$each")" = "Exec=\"$prefix/bin/$2\"" ] || fail "$1.desktop: $(grep '^Exec=' "$each")"
  icon=$(sed -n 's/^Icon=//p' "$each")
  [ "$icon" = "$1" ] || fail "$1.desktop names the icon '$icon'"
  grep -q "<svg" "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" 2> /dev/null || fail "no icon $icon in share/icons/hicolor"
done

# --- The user install.
install_into "$home/.local"
[ -x "$home/.local/bin/ondrel" ] || fail "the user install has no bin/ondrel"
check_bundles "$home/.lv2"
[ ! -e "$home/.local/lib/lv2" ] || fail "the user install put bundles into ~/.local/lib/lv2"
[ ! -e "$elsewhere/.lv2" ] || fail "the user install put bundles into the .lv2 of the HOME it ran with"
[ "$(named_folder default)" = "$home/.lv2" ] \
  || fail "the install's last line does not name $home/.lv2 as a folder LV2 hosts search: $last_line"
check_listed "$home" "" "the user install"
desktop-file-validate "$home/.local/share/applications/com.rezoverizo.Ondrel.desktop" || fail "the user install's entry"

# --- The installed Ondrel, started as the desktop entry says (its quoting undone).
program=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$entry")
log="$scratch/ondrel.log"
mkdir -p "$scratch/run"
chmod 700 "$scratch/run"
(
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
         XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$scratch/run"
  unset XDG_DOCUMENTS_DIR DBUS_SESSION_BUS_ADDRESS
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus"
  export REZOVERIZO_SERVICE_URL="http://127.0.0.1:9" REZOVERIZO_WIZARD_LOG_TO_STDERR=1
  exec "$program"
) > /dev/null 2> "$log" &
pid=$!
for _ in $(seq 1200); do
  grep -aqxF "I/AUDIO Main window created and visible" "$log" && break
  kill -0 "$pid" 2> /dev/null || fail "the installed Ondrel ended: $(tail -5 "$log")"
  sleep 0.1
done
grep -aqxF "I/AUDIO Main window created and visible" "$log" || fail "the installed Ondrel showed no window"
[ "$(readlink "/proc/$pid/exe")" = "$program" ] || fail "not the installed program: $(readlink "/proc/$pid/exe")"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "the installed Ondrel ended with $status"
echo "ondrel_install_test: passed"
