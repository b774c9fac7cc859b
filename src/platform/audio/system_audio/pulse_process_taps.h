#pragma once

#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/process_taps.h"
#include "platform/audio/system_audio/pulse_snapshot.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace RezovErizo::Platform::Audio
{
class PulseServer;

/** One process tap of the PulseAudio back end. */
struct PulseTap
{
    AudioObjectId id = noObject;
    std::string uuid;
    TapDescription description;
    std::string source;      // the monitor the tap reads
    std::string virtualSink; // the null sink of a muted tap
    std::uint32_t module = 0xffffffffu;
    std::string previousDefault;
    /** The tapped device only stands in for previousDefault, the user's default, which was gone
        when the tap was made: once it is back the streams go to it. */
    bool standIn = false;
    std::set<std::uint32_t> excludedClients;
    std::set<std::int32_t> excludedPids;
    std::set<std::uint32_t> movedIn; // the streams moved in from the tapped device: they go back there
};

/** The PulseAudio back end's process taps. A muted tap is a null sink described "Tessaly Desktop
    system audio", made the default, with the other clients' streams on the tapped device moved
    into it (never those of the excluded clients, the host's own); its monitor is the tap. The old
    default is written into the null sink's properties before anything moves, so that a later start
    that finds the sink left over (a crash) can put the default and the streams back. An unmuted
    tap reads the device's own monitor and changes nothing.

    Threads: createProcessTap, destroyProcessTap, restoreLeftOvers and previousDefaultSink from any
    thread but the server thread; keepTapsFed on the server thread (it only sends moves). The
    server's state lock (PulseServer::stateLock) guards `taps` and `nextTap`; the calls marked
    "state lock held" are for the other parts of the layer, which read a tap while they hold it.
    No call holds the lock while it waits for the server. Listeners are told on the notifier
    thread of `listeners`. */
class PulseProcessTaps final : public ProcessTaps
{
public:
    PulseProcessTaps (PulseServer& server, PropertyListeners& listeners);

    PropertyStatus createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tap) override;
    PropertyStatus destroyProcessTap (AudioObjectId tap) override;
    /** The default sink that the live muted tap replaced; empty when none is live. */
    std::string previousDefaultSink() const override;

    /** Server thread: streams that other clients start on a tapped device while the tap is read
        join the tap too. */
    void keepTapsFed (const PulseSnapshot& now);
    /** Server thread: a default that left a live tap's sink while that sink is still there is the
        user's choice (a sound panel's, or pactl's): the server never falls back away from a
        default that exists, and the host's own put-back is told apart. So is, on PulseAudio, a
        default chosen where the server already plays (between two taps, the output it fell back
        to), which only a server event tells (one that names no new default source: a change of
        the default source alone picks no output). The chosen output becomes the default every
        live tap gives back, with all their streams, and the user's default, the one the next
        tap records; a default remembered while it was gone is dropped. */
    void noteDefaultChange (const PulseSnapshot& before, const PulseSnapshot& after);
    /** PipeWire's configured default output changed (PipeWireDefaultWatch's thread; neither the
        server thread nor with the state lock held): a new sink there that is not a tap's, nor one
        the host itself made the default, is the user's choice, as in noteDefaultChange. It is
        the one word of a choice of the output the server already plays on (between two taps, the
        one it fell back to), of which pipewire-pulse sends no event. */
    void noteConfiguredDefault (const std::string& sinkName, bool onConnecting);
    /** Puts back the default and the streams of our null sinks that no live tap owns and no
        connected client of another process than endedProcess (0: none) made. */
    void restoreLeftOvers (std::int32_t endedProcess = 0);
    /** The ids of the live taps. */
    std::vector<AudioObjectId> liveTaps() const;

    /** Server thread: the server went, and every live tap's sink with it. The user's default that
        each muted tap had replaced is owed to the server that comes back: a restarted server
        that remembers defaults (PulseAudio's module-default-device-restore, WirePlumber's stored
        defaults) would otherwise come back to the tap's name, which no longer exists, and fall
        back to another output. */
    void serverLost();
    /** Makes a user's default owed, as serverLost does (the restore watch, for a host that ended
        while the server restarted). */
    void oweDefault (const std::string& userDefault);
    /** Gives the server the owed user's default once the server lists it (and no tap of ours is
        the default); true when nothing is owed any more. Any thread but the server thread. */
    bool settleOwedDefault();
    bool owesDefault() const;

    // State lock held.
    const PulseTap* find (AudioObjectId tap) const;
    AudioObjectId findByUuid (const std::string& uuid) const;
    /** The device a sink's sound reaches: the tapped device for a live tap's null sink, else the sink. */
    std::string deviceBehind (const std::string& sinkName) const;
    /** Whether a muted tap (one with a null sink of ours) is live. */
    bool hasMutedTap() const;
    /** Whether a live tap owns the null sink. */
    bool ownsSink (const std::string& sinkName) const;
    /** The user's own default behind a live tap's null sink while the tap only stands in for
        it: empty when the tap is not a stand-in. */
    std::string standInFor (const std::string& sinkName) const;
    /** A tap object's property value. */
    std::vector<std::uint8_t> valueOf (AudioObjectId tap, const PulseSnapshot& now, Selector selector, PropertyStatus& status) const;
    /** The taps whose format changed between two snapshots. */
    void addChanges (const PulseSnapshot& before, const PulseSnapshot& after,
                     std::vector<std::pair<AudioObjectId, PropertyAddress>>& changes) const;

private:
    /** State lock held: the user chose `chosen` (listed in `now`); returns the live tap's sink
        to make the default again when the tap plays on that output. */
    std::string adoptUsersPick (const PulseSnapshot::Sink& chosen, const PulseSnapshot& now);
    void putBack (const std::string& virtualSink, std::uint32_t module, const std::string& previousDefault,
                  const std::string& tappedDevice, const std::set<std::uint32_t>& fromDevice = {}, bool standIn = false);

    PulseServer& server;
    /** The user's own default while it is gone: a tap put back when its recorded default no
        longer existed keeps it here, so that the next tap records it again instead of the
        server's fallback, and the user's default survives every rebuild until it is put back or
        the user chooses another default. fallbackDefault is the server's default the first tap
        after the loss found other than the user's default itself (the server's own choice).
        State lock. */
    std::string rememberedDefault, fallbackDefault;
    /** The user's default the last muted tap recorded, and the server's index of its sink then.
        A later tap that finds another default while that sink is gone, or is another sink of the
        same name (it went and came back), finds the server's fallback, not a choice of the
        user's: the user's default is remembered as if the put-back had found it gone. State lock. */
    std::string lastUserDefault;
    std::uint32_t lastUserDefaultIndex = 0xffffffffu;
    /** The default the last put-back gave the server: while the server has none yet (its session
        manager not done choosing after the tap's sink went), it is the user's default. State lock. */
    std::string defaultPutBack;
    /** The streams the last put-back moved to the default it gave (followersSink): they follow
        the default, and the next tap takes them in as streams of the default, whatever the
        server made of the move. A server whose session manager learns of the new default after
        the move (PipeWire under load) pins such a stream to the old default, where the next
        tap, on another device, would never find it. State lock. */
    std::set<std::uint32_t> followers;
    std::string followersSink;
    /** The last default sink and source a snapshot named (noteDefaultChange). State lock. */
    std::string lastNamedDefault, lastNamedDefaultSource;
    /** PipeWire's configured default as last told (noteConfiguredDefault), and the count of the
        user's choices taken, which a tap being made checks for one it missed. State lock. */
    std::string lastConfiguredDefault;
    std::uint64_t usersPicks = 0;
    /** A snapshot named a new default before the server's event of that change came. State lock. */
    bool changeAwaitsItsEvent = false;
    /** A put-back of ours is giving the server its default: that change is not the user's. State lock. */
    int putBacksRunning = 0;
    /** The user's default that a tap lost with the server owes to the server that comes back
        (serverLost); empty when nothing is owed. State lock. */
    std::string owedDefault;
    PropertyListeners& listeners;
    std::map<AudioObjectId, PulseTap> taps;         // state lock
    AudioObjectId nextTap = PulseObjects::firstTap; // state lock
};
} // namespace RezovErizo::Platform::Audio
