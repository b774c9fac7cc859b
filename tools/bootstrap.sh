#!/usr/bin/env bash
# Installs what building and the run command (tools/run.sh) need on Debian 12 and fetches
# JUCE 8 from Debian's source package, with this project's patches of it applied
# (third_party/juce/patches).
#
#   tools/bootstrap.sh          the compiler, the libraries and the tools the run uses
#   tools/bootstrap.sh --tests  those and the test tools (hosts, sound servers, browsers, ...)
#
# Safe to run again: packages already present are kept, the unpacked JUCE tree is reused
# from its cache folder, and a patch already applied there is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=0
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: tools/bootstrap.sh [--tests]" >&2; exit 2 ;;
esac

JUCE_VERSION="8.0.6+ds-2"
JUCE_CACHE="${REZOVERIZO_JUCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rezoverizo/juce-$JUCE_VERSION}"
JUCE_PATCHES="$PWD/third_party/juce/patches"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Building every deliverable (the release build's stand-in service and benchmarks included),
# and fetching and patching JUCE.
build_packages=(
  build-essential cmake ninja-build pkg-config ccache git dpkg-dev patch clang
  zlib1g-dev libxxhash-dev libfftw3-dev libsoxr-dev libssl-dev libcurl4-openssl-dev libboost-dev
  libpng-dev libjpeg-dev
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libxrender-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  lv2-dev liblilv-dev
  ocl-icd-opencl-dev opencl-headers libvkfft-dev
  libbenchmark-dev libzita-convolver-dev
  libcpp-httplib-dev rapidjson-dev
  libsecret-1-dev libglib2.0-dev libavahi-compat-libdnssd-dev
  libpulse-dev libpipewire-0.3-dev
)
# What tools/run.sh runs: JACK with the dummy driver and jalv, lv2info, an X server of its own
# (Xvfb) and ImageMagick's import for the editor's screenshot, NumPy for the sample calibration.
run_packages=(
  jackd2 jalv lilv-utils
  xvfb xauth imagemagick fonts-dejavu-core
  python3 python3-numpy
)
# The tests and the other runs in tools/: LLVM's linker and the sanitizers' runtime, GoogleTest,
# the LV2 and desktop hosts, the sound servers, the browser and its driver's runtime, the X
# tools, the keyring and the name service, the profiler.
test_packages=(
  lld libclang-rt-14-dev openssl
  googletest libgtest-dev libgmock-dev
  sordi jack-tools desktop-file-utils ardour
  pocl-opencl-icd
  jconvolver lv2-examples linux-perf xxhash
  python3-scipy
  gnome-keyring dbus-daemon python3-cryptography python3-crcmod
  chromium nodejs x11-utils trayer xdotool openbox
  python3-dnspython node-ws inotify-tools
  avahi-daemon avahi-utils python3-dbus python3-gi python3-websockets iproute2
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
)

packages=("${build_packages[@]}" "${run_packages[@]}")
what="building and the run"
if (( tests )); then
  packages+=("${test_packages[@]}")
  what="building, the run and the tests"
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing what $what need: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "bootstrap: the ${#packages[@]} packages $what need are installed"
fi

# npm (for the page-test tools in tests/web): Debian's, unless the installed nodejs
# brings its own.
if (( tests )) && ! command -v npm > /dev/null; then
  echo "bootstrap: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
fi

# Applies every patch of third_party/juce/patches to the unpacked tree, in the order of their
# names. A patch whose reverse applies is there already (a tree patched by an earlier run); one
# that applies neither way stops the bootstrap, named. Exact matches only (no fuzz), and the
# CR bytes of JUCE's CRLF sources are kept.
patch_juce() {
  local tree="$1" patch_file name out
  local patches=()
  mapfile -t patches < <(LC_ALL=C find "$JUCE_PATCHES" -maxdepth 1 -type f -name '*.patch' | LC_ALL=C sort)
  if [ "${#patches[@]}" -eq 0 ]; then
    echo "bootstrap: no JUCE patches in $JUCE_PATCHES" >&2
    exit 1
  fi
  for patch_file in "${patches[@]}"; do
    name=$(basename "$patch_file")
    if patch --binary -p1 -d "$tree" -R --dry-run -s -f -F 0 < "$patch_file" > /dev/null 2>&1; then
      continue
    fi
    if ! out=$(patch --binary -p1 -d "$tree" --dry-run -f -N -F 0 < "$patch_file" 2>&1); then
      echo "bootstrap: the JUCE patch $name does not apply to $tree:" >&2
      echo "$out" >&2
      exit 1
    fi
    patch --binary -p1 -d "$tree" -s -f -N -F 0 --no-backup-if-mismatch < "$patch_file"
    echo "bootstrap: applied $name to JUCE"
  done
}

if [ -f "$JUCE_CACHE/JUCE/CMakeLists.txt" ]; then
  patch_juce "$JUCE_CACHE/JUCE"
  echo "bootstrap: JUCE $JUCE_VERSION at $JUCE_CACHE/JUCE"
  exit 0
fi

# JUCE 8 is only in the newer Debian suite: fetch its source package through a
# temporary apt configuration that reuses the mirror this machine already uses.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
uri=$( { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' || true
         grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' || true; } |
       grep -vi security | head -1 || true)
if [ -z "$uri" ]; then
  echo "bootstrap: no Debian mirror found in the apt sources" >&2
  exit 1
fi
echo "deb-src $uri trixie main" > "$tmp/sources.list"
O=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o Dir::Etc::SourceParts=/dev/null
   -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache")
apt-get "${O[@]}" update -q
mkdir -p "$tmp/src"
(cd "$tmp/src" && apt-get "${O[@]}" source --download-only "juce=$JUCE_VERSION")
mkdir -p "$(dirname "$JUCE_CACHE")"
rm -rf "$JUCE_CACHE.partial"
mkdir -p "$JUCE_CACHE.partial"
(cd "$tmp/src" && dpkg-source -x "juce_$JUCE_VERSION.dsc" "$JUCE_CACHE.partial/JUCE")
patch_juce "$JUCE_CACHE.partial/JUCE"
rm -rf "$JUCE_CACHE"
mv "$JUCE_CACHE.partial" "$JUCE_CACHE"
echo "bootstrap: JUCE $JUCE_VERSION unpacked at $JUCE_CACHE/JUCE"
