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
  lv2-dev sordi jalv jackd2 jack-tools lilv-utils liblilv-dev desktop-file-utils ardour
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
  mend_web_view_helper_writes "$1/modules/juce_gui_extra"
  mend_lv2_unconnected_ports "$1/modules/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp"
  mend_lv2_description "$1/modules/juce_audio_plugin_client/juce_audio_plugin_client_LV2.cpp"
  mend_plugin_message_thread_wait "$1/modules"
  apply_juce_patch "$1" "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party/juce/patches/0100-lv2-bypass-follows-enabled-port-changes.patch"
}

# A patch file of third_party/juce/patches applies to the unpacked tree once: a tree that
# takes it in reverse has it already.
apply_juce_patch() {
  local tree="$1" patch_file="$2"
  if (cd "$tree" && patch -R -p1 --binary --dry-run --silent < "$patch_file" > /dev/null 2>&1); then
    return 0
  fi
  if ! (cd "$tree" && patch -p1 --binary --forward --dry-run --silent < "$patch_file" > /dev/null 2>&1 &&
        patch -p1 --binary --forward --silent < "$patch_file"); then
    echo "bootstrap: the JUCE patch $(basename "$patch_file") does not apply to $tree" >&2
    exit 1
  fi
  echo "bootstrap: applied $(basename "$patch_file") to $tree"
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

# Replaces passages of one JUCE source file, each found exactly once, or none when the file
# already holds MARKER (a tree mended by an earlier run). Usage: juce_text_mend FILE MARKER WHAT,
# with the passages on standard input as "--- old", text, "--- new", text, ... "--- end"; they
# are written with plain line ends and match a file with CRLF ones too.
juce_text_mend() {
  /usr/bin/python3 -c '
import sys
path, marker, what = sys.argv[1:4]
passages, current, key = [], None, None
for line in sys.stdin.read().split("\n"):
    if line in ("--- old", "--- new", "--- end"):
        if key is not None:
            current[key] = "\n".join(body)
        if line == "--- old":
            current = {}
            passages.append(current)
        key, body = (line[4:], []) if line != "--- end" else (None, None)
    elif key is not None:
        body.append(line)
text = open(path, "rb").read().decode("utf-8")
if marker in text:
    sys.exit(0)
eol = "\r\n" if "\r\n" in text else "\n"
for passage in passages:
    old, new = (passage[k].replace("\n", eol) for k in ("old", "new"))
    if text.count(old) != 1:
        sys.exit("bootstrap: could not mend " + path + " (" + what + "): this text is not there once:\n" + passage["old"])
    text = text.replace(old, new)
open(path, "wb").write(text.encode("utf-8"))
print("bootstrap: mended " + what + " in " + path)
' "$@"
}

# A fault of this release's LV2 client: run() reads and writes through every port as if the
# host had connected it. A host may leave a port unconnected (PipeWire's filter-chain never
# connects the atom ports "in" and "out"; a host may leave the latency port or an audio port
# alone), and run() then dereferences NULL on the first cycle and takes the host down (with
# the filter-chain loaded into the PipeWire daemon, all of the desktop's sound). Now an
# unconnected audio input is read as silence, an unconnected audio output is not written, and
# without the output sequence no message is written (the host that left it has no reader for
# them); the latency is still written when its port is there.
mend_lv2_unconnected_ports() {
  juce_text_mend "$1" "Mended: a host may leave the output sequence unconnected" "the LV2 client's unconnected ports" << 'EOF'
--- old
    void prepareToWrite()
    {
        // Note: Carla seems to have a bug (verified with the eg-fifths plugin) where
        // the output buffer size is incorrect on alternate calls.
        forge.setBuffer (reinterpret_cast<char*> (outputData), outputData->atom.size);
    }
--- new
    bool prepareToWrite()
    {
        // Mended: a host may leave the output sequence unconnected; nothing is written then.
        if (outputData == nullptr)
            return false;

        // Note: Carla seems to have a bug (verified with the eg-fifths plugin) where
        // the output buffer size is incorrect on alternate calls.
        forge.setBuffer (reinterpret_cast<char*> (outputData), outputData->atom.size);
        return true;
    }
--- old
        for (auto i = 0, end = processor->getTotalNumInputChannels(); i < end; ++i)
            audio.copyFrom (i, 0, ports.getBufferForAudioInput (i), audio.getNumSamples());
--- new
        for (auto i = 0, end = processor->getTotalNumInputChannels(); i < end; ++i)
        {
            // Mended: an unconnected audio input is silence.
            if (const auto* src = ports.getBufferForAudioInput (i))
                audio.copyFrom (i, 0, src, audio.getNumSamples());
            else
                audio.clear (i, 0, audio.getNumSamples());
        }
--- old
                    const auto ptr = ports.getBufferForAudioOutput (i);
                    std::fill (ptr, ptr + numSteps, 0.0f);
--- new
                    const auto ptr = ports.getBufferForAudioOutput (i);

                    if (ptr != nullptr)
                        std::fill (ptr, ptr + numSteps, 0.0f);
--- old
        ports.prepareToWrite();
        auto* forge = ports.forge.get();
--- new
        ports.writeLatency (processor->getLatencySamples());

        if (! ports.prepareToWrite())
            return;

        auto* forge = ports.forge.get();
--- old
            lv2_atom_forge_write (forge, meta.data, bytes);
        }

        ports.writeLatency (processor->getLatencySamples());
    }
--- new
            lv2_atom_forge_write (forge, meta.data, bytes);
        }
    }
--- end
EOF
}

# Faults of this release's LV2 description (the .ttl files its manifest helper writes), which
# lv2_validate reports and hosts show: switches are declared with port properties, which
# belong to ports, not to the patch parameters they are written on, so hosts show them as
# 0..1 sliders (a parameter is a switch by its atom:Bool range, and its value is then sent as
# an atom:Bool); the plug-in's maintainer fields are written even when empty ("<>" is the
# file's own address, which hosts show as the author's e-mail and homepage), and the plug-in
# is not declared the doap:Project they describe; a program with no name gives a preset with
# an empty label, and its state property is not declared; the UI declares ui:noUserResize as
# extension data (it is a feature) and opts:interface as a feature (it is extension data).
mend_lv2_description() {
  juce_text_mend "$1" "Mended: a switch is a parameter of atom:Bool range" "the LV2 client's description" << 'EOF'
--- old
                  "\trdfs:label \"" << proc.getProgramName (i) << "\" ;\n"
--- new
                  "\trdfs:label \"" << (proc.getProgramName (i).isNotEmpty() ? proc.getProgramName (i)
                                                                             : "Program " + String (i + 1)) << "\" ;\n"
--- old
        for (auto i = 0, end = proc.getNumPrograms(); i < end; ++i)
        {
            os << "<" << getPresetUri (i) << ">\n"
--- new
        if (proc.getNumPrograms() > 0)
            os << "<" << JucePluginLV2UriProgram << ">\n"
                  "\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n"
                  "\trdfs:label \"Program\" .\n"
                  "\n";

        for (auto i = 0, end = proc.getNumPrograms(); i < end; ++i)
        {
            os << "<" << getPresetUri (i) << ">\n"
--- old
            os << "\trdfs:range atom:Float ;\n";
--- new
            // Mended: a switch is a parameter of atom:Bool range (port properties belong to ports).
            os << "\trdfs:range " << (param.isBoolean() ? "atom:Bool" : "atom:Float") << " ;\n";
--- old
                os << "\t ;\n"
                      "\tlv2:portProperty lv2:enumeration " << (param.isBoolean() ? ", lv2:toggled " : "") << ";\n"
                      "\tlv2:scalePoint ";
--- new
                os << "\t ;\n"
                      "\tlv2:scalePoint ";
--- old
              "lv2:Plugin"
             #endif
              " ;\n"
--- new
              "lv2:Plugin"
             #endif
              " , doap:Project ;\n"
--- old
              "\t\tfoaf:name \"" JucePlugin_Manufacturer "\" ;\n"
              "\t\tfoaf:homepage <" JucePlugin_ManufacturerWebsite "> ;\n"
              "\t\tfoaf:mbox <" JucePlugin_ManufacturerEmail "> ;\n"
              "\t] ;\n"
--- new
              "\t\tfoaf:name \"" JucePlugin_Manufacturer "\" ;\n";

        if (StringRef (JucePlugin_ManufacturerWebsite).isNotEmpty())
            os << "\t\tfoaf:homepage <" JucePlugin_ManufacturerWebsite "> ;\n";

        if (const String email (JucePlugin_ManufacturerEmail); email.isNotEmpty())
            os << "\t\tfoaf:mbox <" << (email.startsWith ("mailto:") ? email : "mailto:" + email) << "> ;\n";

        os << "\t] ;\n"
--- old
                lv2_atom_forge_key (forge, patchSetHelper.mLV2_PATCH__value);
                lv2_atom_forge_float (forge, [&]
                {
                    if (auto* rangedParam = dynamic_cast<const RangedAudioParameter*> (&param))
                        return rangedParam->convertFrom0to1 (rangedParam->getValue());

                    return param.getValue();
                }());
--- new
                lv2_atom_forge_key (forge, patchSetHelper.mLV2_PATCH__value);
                const auto value = [&]
                {
                    if (auto* rangedParam = dynamic_cast<const RangedAudioParameter*> (&param))
                        return rangedParam->convertFrom0to1 (rangedParam->getValue());

                    return param.getValue();
                }();

                if (param.isBoolean())
                    lv2_atom_forge_bool (forge, value >= 0.5f);
                else
                    lv2_atom_forge_float (forge, value);
--- old
              "\t\topts:interface ,\n"
              "\t\tui:noUserResize ,\n" // resize and noUserResize are always present in the extension data array
              "\t\tui:resize ;\n"
--- new
              "\t\topts:interface ,\n"
              "\t\tui:resize ;\n"
--- old
              "\t\t" << resizeFeatureString << " ,\n"
              "\t\topts:interface ,\n"
              "\t\topts:options ;\n\n"
--- new
              "\t\t" << resizeFeatureString << " ,\n"
              "\t\topts:options ;\n\n"
--- end
EOF
}

# A plug-in's own message thread on Linux (the one it runs while the host drives no event loop,
# as in every LV2 host with the editor closed) looked for messages every millisecond: a thousand
# wake-ups a second, a point or two of a core in every host process with nothing to do. It now
# sleeps in the event loop's poll until a message or a watched file descriptor wakes it, as a
# JUCE application's own loop does. Stopping it posts an empty message so that the wait ends at
# once; the poll is still bounded (a quarter of a second) so that a stop whose message is
# refused (the message manager already quitting) ends as well.
mend_plugin_message_thread_wait() {
  juce_text_mend "$1/juce_events/native/juce_Messaging_linux.cpp" \
    "Mended: waits in the event loop's poll" "the event loop's bounded wait" << 'EOF'
--- old
    return true;
}
} // namespace detail
--- new
    return true;
}

// Mended: waits in the event loop's poll for at most timeoutMs, then dispatches what came.
bool dispatchNextMessageOnSystemQueueWaiting (int timeoutMs)
{
    auto* runLoop = InternalRunLoop::getInstanceWithoutCreating();

    if (runLoop == nullptr)
    {
        Thread::sleep (timeoutMs);
        return false;
    }

    if (runLoop->dispatchPendingEvents())
        return true;

    runLoop->sleepUntilNextEvent (timeoutMs);
    return runLoop->dispatchPendingEvents();
}
} // namespace detail
--- end
EOF
  juce_text_mend "$1/juce_audio_plugin_client/detail/juce_LinuxMessageThread.h" \
    "Mended: waits in the event loop's poll" "the plug-in message thread's wait" << 'EOF'
--- old
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
--- new
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
// Mended: waits in the event loop's poll instead of polling every millisecond.
bool dispatchNextMessageOnSystemQueueWaiting (int timeoutMs);
--- old
    void stop()
    {
        signalThreadShouldExit();
        stopThread (-1);
    }
--- new
    void stop()
    {
        signalThreadShouldExit();
        MessageManager::callAsync ([] {}); // ends the loop's wait at once
        stopThread (-1);
    }
--- old
        while (! threadShouldExit())
        {
            if (! dispatchNextMessageOnSystemQueue (true))
                Thread::sleep (1);
        }
--- new
        while (! threadShouldExit())
            dispatchNextMessageOnSystemQueueWaiting (250);
--- end
EOF
}

# A third fault: a Linux web view writes its commands (every script a program runs in its page)
# to its helper process on a blocking pipe, from the message thread. A helper that stops reading
# (stopped, or stuck) fills the pipe within seconds of a page's periodic pushes, and the message
# thread then waits in write() for good: the program answers nothing, ignores SIGTERM and keeps
# what it holds. Now the view's out-channel is non-blocking: what the pipe does not take waits in
# a bounded queue that the view's reader thread writes whenever the pipe is writable. A helper
# that has taken none of the waiting commands for a few seconds (or lets the queue reach its
# bound) is killed, and the view's owner hears of it through webViewHelperEnded(), as it does of
# a helper that ended by itself (whose closed channel the reader no longer reads as empty over
# and over). The bytes waiting for the helper are there for the owner to read
# (getBytesWaitingForHelper), so that it can hold back pushes that a newer one replaces. A helper
# that never answers the view's first command is given up after the same time instead of waited
# for. The helper's own writes (to the view's reader thread) stay blocking.
mend_web_view_helper_writes() {
  /usr/bin/python3 - "$1" << 'PYTHON'
import sys
root = sys.argv[1]
marker = b"Mended: writes to the helper never block"

def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode()

def replace_once(text, old, new, path):
    old, new = crlf(old), crlf(new)
    if text.count(old) != 1:
        sys.exit("bootstrap: could not mend " + path + " (text not found: " + old[:70].decode() + "...)")
    return text.replace(old, new)

header = root + "/misc/juce_WebBrowserComponent.h"
text = open(header, "rb").read()
if marker not in text:
    text = replace_once(text, """    virtual void newWindowAttemptingToLoad (const String& newURL);
""", """    virtual void newWindowAttemptingToLoad (const String& newURL);

   #if JUCE_LINUX
    // Mended: writes to the helper never block the message thread.
    /** The bytes of commands waiting for the web view's helper process to take them: 0 while it
        keeps up. Message thread only. */
    size_t getBytesWaitingForHelper() const;

    /** Called on the message thread once the web view's helper process has ended by itself, or has
        been ended because it took none of the commands waiting for it for a few seconds. The view
        shows nothing from then on and drops what it is sent; its owner may replace it. */
    virtual void webViewHelperEnded() {}
   #endif
""", header)
    open(header, "wb").write(text)
    print("bootstrap: declared the web view's helper queue in " + header)

source = root + "/native/juce_WebBrowserComponent_linux.cpp"
text = open(source, "rb").read()
if marker in text:
    sys.exit(0)

# The reader: a closed channel ends the reading (it was read as empty over and over).
text = replace_once(text, """            auto actual = read (inChannel, &dst[pos], static_cast<size_t> (len - pos));

            if (actual < 0)
""", """            auto actual = read (inChannel, &dst[pos], static_cast<size_t> (len - pos));

            if (actual == 0)
            {
                // Mended: the writer has closed its end (its process is gone).
                if (responder != nullptr)
                    responder->receiverHadError();

                return;
            }

            if (actual < 0)
""", source)

# One framing of a command, for the helper's blocking writes and for the view's queue.
text = replace_once(text, """    static void sendCommand (int outChannel, const String& cmd, const var& params)
    {
        DynamicObject::Ptr obj = new DynamicObject;
""", """    static void sendCommand (int outChannel, const String& cmd, const var& params)
    {
        const auto frame = frameCommand (cmd, params);
        const auto* data = static_cast<const char*> (frame.getData());
        size_t done = 0;

        while (done < frame.getSize())
        {
            const auto ret = write (outChannel, data + done, frame.getSize() - done);

            if (ret > 0)
                done += static_cast<size_t> (ret);
            else if (ret < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }

    static MemoryBlock frameCommand (const String& cmd, const var& params)
    {
        DynamicObject::Ptr obj = new DynamicObject;
""", source)
text = replace_once(text, """        HeapBlock<char> buffer (len);
        auto* dst = buffer.getData();

        memcpy (dst, &jsonLength, sizeof (size_t));
        dst += sizeof (size_t);

        memcpy (dst, json.toRawUTF8(), jsonLength);

        ssize_t ret;

        for (;;)
        {
            ret = write (outChannel, buffer.getData(), len);

            if (ret != -1 || errno != EINTR)
                break;
        }
    }
""", """        MemoryBlock buffer (len);
        auto* dst = static_cast<char*> (buffer.getData());

        memcpy (dst, &jsonLength, sizeof (size_t));
        dst += sizeof (size_t);

        memcpy (dst, json.toRawUTF8(), jsonLength);

        return buffer;
    }
""", source)

start = text.index(b"struct WebBrowserComponent::Impl::Platform  : public PlatformInterface,")
head, platform = text[:start], text[start:]
if platform.count(b"CommandReceiver::sendCommand (outChannel,") != 10:
    sys.exit("bootstrap: could not mend " + source + " (the view's commands are not the ten expected)")

platform = replace_once(platform, """                                              private Thread,
                                              private CommandReceiver::Responder
""", """                                              private Thread,
                                              private Timer,
                                              private CommandReceiver::Responder
""", source)
platform = platform.replace(crlf("CommandReceiver::sendCommand (outChannel,\n                                      "), b"send (")
platform = platform.replace(b"CommandReceiver::sendCommand (outChannel, ", b"send (")
platform = replace_once(platform, """        send ("init", *ToVar::convert (initialisationData));

        unsigned long windowHandle;
        auto actual = read (inChannel, &windowHandle, sizeof (windowHandle));

        if (actual != (ssize_t) sizeof (windowHandle))
        {
            killChild();
            return;
        }

        receiver.reset (new CommandReceiver (this, inChannel));

        pfds.push_back ({ threadControl[0],  POLLIN, 0 });
        pfds.push_back ({ receiver->getFd(), POLLIN, 0 });
""", """        CommandReceiver::sendCommand (outChannel, "init", *ToVar::convert (initialisationData));

        // A helper that never answers is given up instead of waited for.
        pollfd answer { inChannel, POLLIN, 0 };
        int ready = 0;

        while ((ready = poll (&answer, 1, firstAnswerMs)) < 0 && errno == EINTR) {}

        unsigned long windowHandle = 0;
        auto actual = ready == 1 ? read (inChannel, &windowHandle, sizeof (windowHandle)) : (ssize_t) -1;

        if (actual != (ssize_t) sizeof (windowHandle))
        {
            endHelper();
            return;
        }

        CommandReceiver::setBlocking (outChannel, false);
        receiver.reset (new CommandReceiver (this, inChannel));

        pfds.push_back ({ threadControl[0],  POLLIN, 0 });
        pfds.push_back ({ receiver->getFd(), POLLIN, 0 });
        pfds.push_back ({ -1, POLLOUT, 0 });
""", source)
platform = replace_once(platform, """    void quit()
    {
        if (! webKitIsAvailable)
            return;

        if (isThreadRunning())
        {
""", """    void quit()
    {
        if (! webKitIsAvailable)
            return;

        stopTimer();

        if (isThreadRunning())
        {
""", source)
platform = replace_once(platform, """        if (childProcess != 0)
        {
            send ("quit", {});
            killChild();
        }
    }
""", """        if (childProcess != 0)
        {
            send ("quit", {});

            // A helper that does not take its commands is not waited for.
            if (bytesWaiting.load() > 0)
                endHelper (false);
            else
                killChild();
        }
    }

    // Mended: writes to the helper never block the message thread. Every command goes to a
    // queue that hands the non-blocking channel what it takes; the reader thread writes the rest
    // whenever the channel is writable. A helper that has taken nothing for stalledHelperMs while
    // commands wait, or lets them reach maxWaitingBytes, is killed, and the browser is told.
    static constexpr int stalledHelperMs = 8000;
    static constexpr int firstAnswerMs = 30000;
    static constexpr size_t maxWaitingBytes = 64 * 1024 * 1024;

    static size_t bytesWaitingFor (const Impl& impl)
    {
        const auto* platform = static_cast<const Platform*> (impl.platform.get());
        return platform != nullptr ? platform->bytesWaiting.load() : 0;
    }

    void send (const String& cmd, const var& params)
    {
        if (helperEnded || childProcess == 0)
            return;

        const auto frame = CommandReceiver::frameCommand (cmd, params);
        bool overBound = false;

        {
            const std::scoped_lock lock { waitingLock };
            const auto waitingNow = waiting.getSize() - waitingStart;

            if (waitingNow == 0)
                lastTakenMs.store (Time::getMillisecondCounter());

            if (waitingNow + frame.getSize() > maxWaitingBytes)
                overBound = true;
            else
                waiting.append (frame.getData(), frame.getSize());
        }

        if (overBound)
        {
            endHelper();
            return;
        }

        if (writeWaiting() && ! isTimerRunning())
            startTimer (250);
    }

    // Either thread: writes what the channel takes now; true while bytes still wait. A helper
    // gone meanwhile makes the write fail with EPIPE instead of raising SIGPIPE, which would end
    // the program; its closed channel then ends the helper's view.
    bool writeWaiting()
    {
        const std::scoped_lock lock { waitingLock };

        if (waitingStart == waiting.getSize())
            return false;

        sigset_t brokenPipe, previous;
        sigemptyset (&brokenPipe);
        sigaddset (&brokenPipe, SIGPIPE);
        pthread_sigmask (SIG_BLOCK, &brokenPipe, &previous);

        while (waitingStart < waiting.getSize())
        {
            const auto ret = write (outChannel, static_cast<const char*> (waiting.getData()) + waitingStart,
                                    waiting.getSize() - waitingStart);

            if (ret > 0)
            {
                waitingStart += static_cast<size_t> (ret);
                lastTakenMs.store (Time::getMillisecondCounter());
            }
            else if (! (ret < 0 && errno == EINTR))
            {
                if (ret < 0 && errno == EPIPE)
                {
                    const timespec none {};
                    sigtimedwait (&brokenPipe, nullptr, &none);
                }

                break;
            }
        }

        pthread_sigmask (SIG_SETMASK, &previous, nullptr);

        if (waitingStart == waiting.getSize())
        {
            waiting.setSize (0);
            waitingStart = 0;
        }
        else if (waitingStart > waiting.getSize() / 2)
        {
            waiting.removeSection (0, waitingStart);
            waitingStart = 0;
        }

        bytesWaiting.store (waiting.getSize() - waitingStart);
        return bytesWaiting.load() > 0;
    }

    void timerCallback() override
    {
        if (bytesWaiting.load() == 0)
            stopTimer();
        else if (Time::getMillisecondCounter() - lastTakenMs.load() >= (uint32) stalledHelperMs)
            endHelper();
    }

    // Message thread: ends the helper at once (it takes no more commands, or is gone) and, when
    // asked, tells the browser afterwards.
    void endHelper (bool tellBrowser = true)
    {
        if (std::exchange (helperEnded, true))
            return;

        stopTimer();

        if (isThreadRunning())
        {
            signalThreadShouldExit();
            char ignore = 0;

            while (write (threadControl[1], &ignore, 1) < 0 && errno == EINTR) {}

            waitForThreadToExit (-1);
            receiver = nullptr;
        }

        xembed = nullptr;

        if (childProcess != 0)
        {
            kill (childProcess, SIGKILL);

            while (waitpid (childProcess, nullptr, 0) < 0 && errno == EINTR) {}

            childProcess = 0;
        }

        {
            const std::scoped_lock lock { waitingLock };
            waiting.setSize (0);
            waitingStart = 0;
            bytesWaiting.store (0);
        }

        if (tellBrowser)
            MessageManager::callAsync ([liveness = std::weak_ptr (livenessProbe), this]
                                       {
                                           if (liveness.lock() != nullptr)
                                               browser.webViewHelperEnded();
                                       });
    }
""", source)
platform = replace_once(platform, """            receiver->tryNextRead();

            int result = 0;

            while (result == 0 || (result < 0 && errno == EINTR))
                result = poll (&pfds.front(), static_cast<nfds_t> (pfds.size()), 10);
""", """            receiver->tryNextRead();

            if (helperGone.load())
                return;

            const auto stillWaiting = writeWaiting();
            pfds[2].fd = stillWaiting ? outChannel : -1;

            int result = 0;

            while (result == 0 || (result < 0 && errno == EINTR))
            {
                result = poll (&pfds.front(), static_cast<nfds_t> (pfds.size()), 10);

                // Commands the message thread left waiting since: the channel's turn.
                if (result == 0 && ! stillWaiting && bytesWaiting.load() > 0)
                    break;
            }
""", source)
platform = replace_once(platform, """    void receiverHadError() override {}
""", """    // Reader thread: the helper's channel has closed or failed.
    void receiverHadError() override
    {
        helperGone.store (true);
        MessageManager::callAsync ([liveness = std::weak_ptr (livenessProbe), this]
                                   {
                                       if (liveness.lock() != nullptr)
                                           endHelper();
                                   });
    }
""", source)
platform = replace_once(platform, """    std::deque<EvaluationCallback> evaluationCallbacks;
};
""", """    std::deque<EvaluationCallback> evaluationCallbacks;

    std::mutex waitingLock;                  // guards waiting and waitingStart
    MemoryBlock waiting;                     // framed commands the channel has not taken yet
    size_t waitingStart = 0;                 // the first byte of waiting not yet written
    std::atomic<size_t> bytesWaiting { 0 };
    std::atomic<uint32> lastTakenMs { 0 };   // when the helper last took bytes (or they began to wait)
    std::atomic<bool> helperGone { false };  // the reader found the channel closed
    bool helperEnded = false;                // message thread: the helper has been ended
};

size_t WebBrowserComponent::getBytesWaitingForHelper() const
{
    return Impl::Platform::bytesWaitingFor (*impl);
}
""", source)
text = head + platform
if marker not in text or text.count(b"CommandReceiver::sendCommand (outChannel,") != 8:
    sys.exit("bootstrap: could not mend " + source + " (unexpected blocking sends left)")
open(source, "wb").write(text)
print("bootstrap: mended the web view's writes to its helper in " + source)
PYTHON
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
