#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace RezovErizo
{
/** What the link child's admission reaches of the engine; engine thread only. */
class KnobChildAdmissionHost
{
public:
    virtual ~KnobChildAdmissionHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual void logEvent (std::string_view source, std::string_view text) = 0;
    virtual const std::array<uint8_t, 32>& helperBuildStamp() const = 0;
    /** The registered child's connection (0 for none) and when it registered. */
    virtual uint32_t childConnection() const = 0;
    virtual int64_t childRegisteredAt() const = 0;
    virtual int64_t now() const = 0;
    virtual const juce::File& knobFolder() const = 0;
    /** The restart-failed mark the application sets is cleared. */
    virtual void clearRestartFailed() = 0;
    /** The admitted child is told the remembered knobs, the carriers, the pairing window
        and the discovery cadence. */
    virtual void childAdmitted (int64_t now) = 0;
    /** The refused child is terminated and not respawned, its connection closed and every
        link dropped. */
    virtual void childRefused (int64_t now) = 0;
    /** Whether the application wired a restart, and the restart itself (the events log
        written first). */
    virtual bool canRestart() const = 0;
    virtual void restart() = 0;
};

/** The link child's admission: equal build stamps admit it; another build, link frames
    before any stamp, or no stamp within 5000 ms refuse it. A refusal asks for one restart
    of the helper per pair of builds, guarded by the skew_restart.txt marker in the knob
    folder; when the marker names this pair already, or cannot be written, the helper stays
    up with no child.

    Threads: the engine thread calls everything. No lock: only that thread touches it. */
class KnobChildAdmission
{
public:
    explicit KnobChildAdmission (KnobChildAdmissionHost& host) : host (host) {}

    /** A child registered: nothing is known of it yet. */
    void reset() noexcept { admittedChild = refusedChild = stampReceived = linkFramesBeforeStamp = false; }
    /** The child's connection went: it is no longer admitted. */
    void dropAdmission() noexcept { admittedChild = false; }
    /** Marks the child admitted without its check (tests' way in). */
    void setAdmitted (bool admitted) noexcept { admittedChild = admitted; }
    /** L_BUILD_STAMP: the first one is kept ("(invalid)" for one that is not a stamp). */
    void takeStamp (const uint8_t* payload);
    /** A link frame before any stamp. */
    void noteLinkFrameBeforeStamp() noexcept { linkFramesBeforeStamp = true; }
    /** Admits or refuses the registered child when its facts decide it. */
    void check (int64_t now);
    void refuse (const juce::String& reason, int64_t now);

    bool admitted() const noexcept { return admittedChild; }
    bool refused() const noexcept { return refusedChild; }
    bool restartedForThisPair() const noexcept { return restartedForPair; }
    bool restartGuardUnwritable() const noexcept { return guardUnwritable; }

    /** Whether a restart marker's content names exactly this pair of stamp texts. */
    static bool restartMarkerMatches (const juce::String& content, const juce::String& helperText, const juce::String& childText);

private:
    void admit();
    void runRestartGuard();

    KnobChildAdmissionHost& host;
    std::array<uint8_t, 32> childBuildStamp {};
    bool stampReceived = false;
    bool linkFramesBeforeStamp = false;
    bool admittedChild = false;
    bool refusedChild = false;
    bool restartedForPair = false;
    bool guardUnwritable = false;
};
} // namespace RezovErizo
