#!/usr/bin/env bash
# Installs what the build needs on Debian 12 and fetches JUCE 8 from Debian's
# source package. Safe to run again: packages already present are kept and the
# unpacked JUCE tree is reused from its cache folder.
set -euo pipefail

JUCE_VERSION="8.0.6+ds-2"
JUCE_CACHE="${REZOVERIZO_JUCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rezoverizo/juce-$JUCE_VERSION}"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config ccache git dpkg-dev
  clang libclang-rt-14-dev
  zlib1g-dev libxxhash-dev xxhash libfftw3-dev libsoxr-dev libssl-dev libcurl4-openssl-dev
  libpng-dev libjpeg-dev
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libxrender-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  lv2-dev jalv jackd2 jack-tools lilv-utils liblilv-dev desktop-file-utils
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd libvkfft-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libzita-convolver-dev
  jconvolver lv2-examples linux-perf
  python3-numpy python3-scipy libcpp-httplib-dev rapidjson-dev
  libsecret-1-dev libglib2.0-dev gnome-keyring dbus-daemon python3-cryptography python3-crcmod
  xvfb xauth imagemagick chromium nodejs fonts-dejavu-core x11-utils trayer xdotool openbox
  python3-dnspython node-ws inotify-tools
  avahi-daemon avahi-utils libavahi-compat-libdnssd-dev python3-dbus python3-gi python3-websockets iproute2
  libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber libpipewire-0.3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm (for the page-test tools in tests/web): Debian's, unless the installed nodejs
# brings its own.
if ! command -v npm > /dev/null; then
  echo "bootstrap: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
fi

# One fault of this JUCE release is mended in the unpacked tree, once (a tree unpacked by an
# earlier run gets it too): on Linux a web view's XEmbed host answers its client's resize with
# a callAsync that holds a raw `this`, and a web view deleted before that message runs is used
# after it is gone. The call now goes ahead only while the component is there.
patch_juce() {
  local file="$1/modules/juce_gui_extra/native/juce_XEmbedComponent_linux.cpp"
  local raw='MessageManager::callAsync ([this] {componentMovedOrResized (owner, true, true);});'
  if grep -qF "$raw" "$file"; then
    sed -i "s|\[this\] {componentMovedOrResized (owner, true, true);}|[this, alive = Component::SafePointer<Component> (\&owner)] { if (alive != nullptr) componentMovedOrResized (owner, true, true); }|" "$file"
    grep -qF "if (alive != nullptr) componentMovedOrResized" "$file" || { echo "bootstrap: could not mend $file" >&2; exit 1; }
    echo "bootstrap: mended the XEmbed host's deferred resize in $file"
  fi
  mend_web_view_child_end "$1/modules/juce_gui_extra/native/juce_WebBrowserComponent_linux.cpp"
  mend_plugin_message_thread_wait "$1/modules"
}

# A second fault of this release: when a Linux web view ends, its child is waited for and, once it
# has been reaped with a signal's status, signalled and waited for again in a loop that never
# ends. The program then spins at exit, sending SIGTERM to a pid that soon belongs to another
# process. The child is now signalled only while it has not been reaped, and killed if SIGTERM
# does not end it.
mend_web_view_child_end() {
  /usr/bin/python3 - "$1" << 'EOF'
import sys
path = sys.argv[1]
text = open(path, "rb").read()
old = b"""            int status = 0, result = 0;\r
\r
            result = waitpid (childProcess, &status, WNOHANG);\r
            for (int i = 0; i < 15 && (! WIFEXITED (status) || result != childProcess); ++i)\r
            {\r
                Thread::sleep (100);\r
                result = waitpid (childProcess, &status, WNOHANG);\r
            }\r
\r
            // clean-up any zombies\r
            status = 0;\r
            if (! WIFEXITED (status) || result != childProcess)\r
            {\r
                for (;;)\r
                {\r
                    kill (childProcess, SIGTERM);\r
                    waitpid (childProcess, &status, 0);\r
\r
                    if (WIFEXITED (status))\r
                        break;\r
                }\r
            }\r
"""
new = b"""            // Mended: a reaped child's pid is never signalled again.\r
            int status = 0;\r
            const auto ended = [&] (int tries) {\r
                for (int i = 0; i < tries; ++i)\r
                {\r
                    const auto result = waitpid (childProcess, &status, WNOHANG);\r
                    if (result == childProcess || (result < 0 && errno != EINTR))\r
                        return true;\r
                    Thread::sleep (100);\r
                }\r
                return false;\r
            };\r
            if (! ended (16))\r
            {\r
                kill (childProcess, SIGTERM);\r
                if (! ended (16))\r
                {\r
                    kill (childProcess, SIGKILL);\r
                    while (waitpid (childProcess, &status, 0) < 0 && errno == EINTR) {}\r
                }\r
            }\r
"""
if b"Mended: a reaped child's pid is never signalled again." in text:
    sys.exit(0)
if text.count(old) != 1:
    sys.exit("bootstrap: could not mend " + path)
open(path, "wb").write(text.replace(old, new))
print("bootstrap: mended the web view's end of its child in " + path)
EOF
}

# A third: a plug-in's own message thread on Linux (the one it runs while the host drives no
# event loop, as in every LV2 host with the editor closed) looked for messages every
# millisecond: a thousand wake-ups a second, a point or two of a core in every host process with
# nothing to do. It now sleeps in the event loop's poll until a message or a watched file
# descriptor wakes it, as a JUCE application's own loop does. Stopping it posts an empty message
# so that the wait ends at once; the poll is still bounded (a quarter of a second) so that a stop
# whose message is refused (the message manager already quitting) ends as well.
mend_plugin_message_thread_wait() {
  /usr/bin/python3 - "$1" << 'EOF'
import sys
modules = sys.argv[1]
marker = b"Mended: waits in the event loop's poll"
files = {
    modules + "/juce_events/native/juce_Messaging_linux.cpp": [
        (b"""    return true;\r
}\r
} // namespace detail\r
""",
         b"""    return true;\r
}\r
\r
// Mended: waits in the event loop's poll for at most timeoutMs, then dispatches what came.\r
bool dispatchNextMessageOnSystemQueueWaiting (int timeoutMs)\r
{\r
    auto* runLoop = InternalRunLoop::getInstanceWithoutCreating();\r
\r
    if (runLoop == nullptr)\r
    {\r
        Thread::sleep (timeoutMs);\r
        return false;\r
    }\r
\r
    if (runLoop->dispatchPendingEvents())\r
        return true;\r
\r
    runLoop->sleepUntilNextEvent (timeoutMs);\r
    return runLoop->dispatchPendingEvents();\r
}\r
} // namespace detail\r
"""),
    ],
    modules + "/juce_audio_plugin_client/detail/juce_LinuxMessageThread.h": [
        (b"""bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);\r
""",
         b"""bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);\r
// Mended: waits in the event loop's poll instead of polling every millisecond.\r
bool dispatchNextMessageOnSystemQueueWaiting (int timeoutMs);\r
"""),
        (b"""    void stop()\r
    {\r
        signalThreadShouldExit();\r
        stopThread (-1);\r
    }\r
""",
         b"""    void stop()\r
    {\r
        signalThreadShouldExit();\r
        MessageManager::callAsync ([] {}); // ends the loop's wait at once\r
        stopThread (-1);\r
    }\r
"""),
        (b"""        while (! threadShouldExit())\r
        {\r
            if (! dispatchNextMessageOnSystemQueue (true))\r
                Thread::sleep (1);\r
        }\r
""",
         b"""        while (! threadShouldExit())\r
            dispatchNextMessageOnSystemQueueWaiting (250);\r
"""),
    ],
}
texts = {path: open(path, "rb").read() for path in files}
if all(marker in text for text in texts.values()):
    sys.exit(0)
for path, edits in files.items():
    text = texts[path]
    if marker in text:
        continue
    for old, new in edits:
        if text.count(old) != 1:
            sys.exit("bootstrap: could not mend " + path)
        text = text.replace(old, new)
    open(path, "wb").write(text)
    print("bootstrap: mended the plug-in message thread's wait in " + path)
EOF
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
