#pragma once

#include "common/diagnostics/wizard_debug_logger.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <map>

namespace RezovErizo::Wizard
{
/** Whether a device may run at `size` samples per block at `rate`: two blocks with their margins fit the
    16384-sample budget at the rate, and with `limitBlockDuration` (the streams of a two-device pair) a block
    lasts at most 149/840 s. */
bool admitsBufferSize (int size, double rate, bool limitBlockDuration);

/** The sizes to try, in order: a device that lists one size gets that size alone (when admitted and not
    below the floor); otherwise 512, 1024, 2048 (those listed, or all three when nothing is listed), then
    the listed sizes above 2048. Never a size below `floor` or one the rate does not admit. */
juce::Array<int> buildBufferSizeLadder (const juce::Array<int>& availableSizes, bool limitBlockDuration, int floor,
                                        double rate);

/** The device a ladder is climbed on. `open` answers an empty text when the device opened (at whatever
    block it chose); `currentBlockSize` and `admits` ask the open device. */
struct LadderDevice
{
    std::function<juce::String (int size)> open;
    std::function<int()> currentBlockSize;
    std::function<bool (int size)> admits;
    std::function<void()> close;
};

/** The ladder device of a JUCE device manager: an open sets the set-up's buffer size and runs `openOnce`
    (which opens the set-up); the block and the rate are the open device's, or the set-up's while no device
    is open; no block-duration limit; close closes the manager's device. The manager and the set-up must
    outlive the result. Message thread. */
LadderDevice deviceManagerLadder (juce::AudioDeviceManager& deviceManager,
                                  juce::AudioDeviceManager::AudioDeviceSetup& setup,
                                  std::function<juce::String()> openOnce);

/** Opens the device at each size of the ladder until one opens at that size and is admitted, or the device
    shows that its block is fixed (then it is opened at that block when admitted). An empty result with
    `exhausted` false leaves the device open; with `exhausted` true nothing opened and nothing is open. A
    failure that is not a refused buffer size ends the climb with its text (the device is left as the
    failed open left it). `log` gets one line per size. */
juce::String climbBufferSizeLadder (const juce::Array<int>& ladder, const LadderDevice& device,
                                    const std::function<void (const juce::String&)>& log, bool& exhausted);

/** "the device (Name)", or "the device". */
juce::String namedDeviceText (const juce::String& name);

/** Asks the user to set one of `sizes` in the device's control panel. */
juce::String setBufferSizeText (const juce::String& subject, const juce::Array<int>& sizes);

/** Why no buffer size could be used: a device whose listed sizes are all unusable at the rate is not
    supported (named with the largest usable size); otherwise the user is asked to set 512, 1024 or 2048. */
juce::String noAdmittedBufferSizeText (const juce::String& subject, const juce::Array<int>& availableSizes,
                                       bool limitBlockDuration, double rate);

/** What the open-failure sentences ask about the machine's devices (the device enumeration answers them in
    the manager). Message thread. */
class OpenFailureFacts
{
public:
    virtual ~OpenFailureFacts() = default;

    enum class Presence
    {
        unknown,       // the device list, or the device's liveness, could not be read
        connected,     // listed and alive
        notConnected,  // not listed, or listed and not alive
    };
    virtual Presence presence (const juce::String& name, const juce::String& identifier) = 0;

    struct Holder
    {
        bool held = false;       // another process holds the device (or one of its members) in hog mode
        juce::String memberName; // the held aggregate member; empty for the device itself
    };
    virtual Holder hogModeHolder (const juce::String& name, bool isInput, const juce::String& identifier) = 0;

    virtual int missingAggregateMembers (const juce::String& name, const juce::String& identifier) = 0;

    enum class RateSupport
    {
        undetermined,
        unsupported,
        supported,
    };
    virtual RateSupport nominalRateSupport (const juce::String& name, const juce::String& identifier,
                                            double rate) = 0;
};

/** The sentence about an aggregate device that lost members: the first name is asked first, then the second
    unless `skipSecond`; empty when neither lacks members. */
juce::String missingAggregateMemberText (OpenFailureFacts& facts, const juce::String& firstName,
                                         const juce::String& secondName, bool skipSecond,
                                         const juce::String& firstIdentifier, const juce::String& secondIdentifier);

/** What an open that failed with `failure` means for the user: not connected, no common rate, held
    elsewhere, an aggregate's missing members, a refused rate or buffer size; empty when no sentence fits.
    `oneDevice`: one device was asked for both sides. */
juce::String diagnoseOpenFailure (OpenFailureFacts& facts, const juce::String& inputName,
                                  const juce::String& outputName, const juce::String& failure, bool oneDevice,
                                  const juce::String& inputIdentifier, double rate,
                                  const juce::String& outputIdentifier);

/** The device manager's buffer-size ladder: the per-endpoint floors the clock gate raises, the one-entry
    memory of an endpoint's problem, and the single-device open attempt over a ladder.

    Threads: message thread only, like the device manager that owns it; nothing is locked. */
class BufferSizeLadder
{
public:
    /** What the attempt asks of the device manager. */
    struct Context
    {
        WizardDebugLogger* logger = nullptr;                                        // may be null
        std::function<int (const juce::String& name, bool isInput)> probeEndpointProblem;  // 0, 1 held, 2 gone
        std::function<juce::String (const juce::String& name, bool isInput)> endpointIdentifier;
        OpenFailureFacts* facts = nullptr;
    };

    explicit BufferSizeLadder (Context context);

    /** The floor of an endpoint: 0 unless the clock gate raised it. */
    int reopenRungFor (const juce::String& name, bool isInput) const;
    /** The clock gate's floor for an endpoint, kept for the rest of the process. */
    void setReopenRung (const juce::String& name, bool isInput, int floor);

    /** The endpoint's problem code, probed once per name and side until the memory is cleared. */
    int cachedEndpointProblem (const juce::String& name, bool isInput);
    /** Called at the start of every open. */
    void clearEndpointProblem();
    /** What a refusal already found out about an endpoint, so that it is not probed again. */
    void rememberEndpointProblem (const juce::String& name, bool isInput, int code);

    struct Attempt
    {
        juce::Array<int> ladder;
        juce::String mainName;           // the output when one is asked for, else the input
        bool mainIsInput = false;
        juce::String inputName, outputName;
        bool oneDevice = false;          // one device asked for both sides
        juce::Array<int> availableSizes; // the main endpoint's listed sizes
        juce::String subject;            // capitalised subject of the buffer-size sentences
        juce::String heldSentence;       // the held-device check's sentence; empty when not held
        double rate = 0.0;               // the set-up's rate
    };

    struct Outcome
    {
        juce::String failure;         // empty: the device is open at a verified size
        bool exhausted = false;       // no size opened; nothing is open
        bool openErrorIsSentence = false;
    };

    /** One open of a single device over the ladder (the first try and each retry of an open). */
    Outcome attemptSingleDevice (const Attempt& attempt, const LadderDevice& device);

    static juce::String endpointKey (const juce::String& name, bool isInput);

private:
    Context context;
    std::map<juce::String, int> reopenRungs;  // "in|" / "out|" + name → floor
    juce::String endpointProblemKey;          // empty: nothing remembered
    int endpointProblemCode = 0;
};
} // namespace RezovErizo::Wizard
