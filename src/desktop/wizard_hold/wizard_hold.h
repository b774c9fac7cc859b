#pragma once

#include "desktop/wizard_hold/wizard_channel_posix.h"
#include "desktop/wizard_hold/wizard_channel_protocol.h"
#include "desktop/wizard_hold/wizard_lease_probe.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace velko::vasq
{
/** What the host ran when it released the devices for the wizard, as its release hook reports. */
struct ReleaseFacts
{
    struct Rate
    {
        juce::String uid;
        double originalRate = 0.0; // before the engine changed it
        double setRate = 0.0;      // what the engine set
        double rateNow = 0.0;      // read after the release; 0 when unreadable
    };

    bool engineWasRunning = false;
    juce::String mode;
    juce::String sinkType;
    juce::String sinkKey;
    juce::String sinkLabel;
    juce::StringArray sourceLabels;
    bool keepAliveExisted = false;
    bool keepAliveWasOpen = false;
    bool tapWasActive = false;
    Rate outputRate;
    Rate inputRate;
    bool defaultOutputRestored = false;
    juce::String restoredDefaultOutput;
};

/** The changes record a release keeps, built from what the host ran. */
HoldChanges holdChangesFromReleaseFacts (const ReleaseFacts& facts);

/** The host's record of the wizard's hold on the audio devices: its state, what the release
    changed, the hold file "wizard_hold.json" that carries it across a restart or crash, and the
    watch on the wizard's lease, which ends the hold by itself when the wizard goes.

    While the state is leaseBlocked or held the devices count as held: the controller starts no
    engine and every restart it wants is held back. Everything here runs on the message thread;
    the hold reaches the controller, the engine and the log only through its hooks. */
class WizardHold
{
public:
    enum class State : std::uint8_t
    {
        free = 0,
        leaseBlocked = 1,
        held = 2,
        restoredUnderLease = 3,
    };
    static const char* stateName (State state) noexcept;

    struct Hooks
    {
        std::function<ReleaseFacts()> releaseFacts;
        std::function<void (std::function<void (juce::StringArray removed, juce::String error)> done)> removeInserts;
        std::function<void (const juce::StringArray&)> putBackInserts;
        std::function<void()> restart;
        std::function<void (std::function<void()>)> runLater;
        std::function<juce::StringArray()> insertsToRemove;
        std::function<juce::uint32()> clockMs;
        std::function<bool()> insertActionBusy;
        std::function<bool()> engineRunning;
        std::function<LeaseProbe()> probeLease;
        std::function<void()> stateChanged;
        std::function<void (const juce::String&)> log;

        bool insertRemovalSupported = false; // the audio-effect insert exists on Windows only
        juce::String leaseName;              // the lease a release must name
    };

    struct Stamp
    {
        int v = 1;
        juce::String holdId;
        std::int64_t wizardPid = 0;
        std::int64_t wizardStartEpochMs = 0;
        std::int64_t heldAtMs = 0;
        bool removingInserts = false;
        HoldChanges changed;
    };

    enum class Step : std::uint8_t
    {
        none = 0,
        noLease,
        alreadyHeld,
        busy,
        hold,
    };

    struct Transition
    {
        State newState = State::free;
        Step step = Step::none;
        bool removeInserts = false;
        bool deleteHoldFile = false;
        bool restart = false;
        bool putBackInserts = false;
    };

    struct ReleaseProbe
    {
        bool insertActionBusy = false;
        bool leaseLive = false;
        bool removeInserts = false;
    };

    /** Reasons a restart is held back, with their log texts. */
    enum RestartReason : int
    {
        settingsChange = 6,
        deviceChange = 7,
        insertActionRestart = 8,
        tapNeedRestart = 9,
        quit = 10,
    };
    static const char* restartReasonText (int reason) noexcept;

    WizardHold (const juce::File& holdFile, Hooks hooks);

    /** Start-up: reads a hold file a previous run left and either keeps the hold (lease alive) or
        ends it (lease gone); a file that does not read is logged and deleted. */
    void loadHoldFile();
    void transition (const Transition& t, const char* why);
    /** Each controller tick: the lease watch that ends a hold when the wizard has gone. */
    void watchLease();
    /** The controller would restart the engine; while the devices are held, says once per reason
        and hold that the hold wins. */
    void holdRestart (int reason);
    /** Writes the stamp; false (the old file kept) when it could not be written. */
    bool writeHoldFile();

    ReleaseProbe probeReleaseFacts (bool removeInserts);
    static Transition decideRelease (State state, const ReleaseProbe& facts);

    /** The channel's request handler: release, restore and status; answers through reply. */
    void handleRequest (const juce::String& requestLine, const wizardchannel::ReplyFn& reply);
    static void sendReply (const wizardchannel::ReplyFn& reply, const WizardReply& record, WizardReply::Op op);

    State getState() const noexcept { return state; }
    bool devicesHeld() const noexcept { return state == State::leaseBlocked || state == State::held; }
    bool isLeaseLive() const noexcept { return leaseLive; }
    const Stamp& getStamp() const noexcept { return stamp; }
    const juce::File& getHoldFile() const noexcept { return holdFile; }
    /** "ok" after the last hold-file write succeeded, "saveFailed" when it failed. */
    const juce::String& lastSaveStatus() const noexcept { return saveStatus; }

    bool shuttingDown = false; // set by the controller at quit; requests are then refused

private:
    void log (const juce::String& line) const;
    bool probeLive() const;
    void release (const WizardRequest& request, const wizardchannel::ReplyFn& reply);
    void restore (const WizardRequest& request, const wizardchannel::ReplyFn& reply);
    void status (const WizardRequest& request, const wizardchannel::ReplyFn& reply);

    juce::File holdFile;
    Hooks hooks;
    State state = State::free;
    Stamp stamp;
    bool leaseLive = false;
    bool insertRemovalRunning = false; // a release's insert removal runs (where the insert exists)
    juce::uint32 restartsHeldLogged = 0;
    juce::String saveStatus { "ok" };
};
} // namespace velko::vasq
