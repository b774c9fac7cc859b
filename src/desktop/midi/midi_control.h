#pragma once

#include "desktop/midi/loader_targets.h"
#include "desktop/midi/midi_input_hub.h"
#include "desktop/midi/midi_mapping.h"
#include "plugin/knob/delta_applier.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class RezovErizoProcessor;

namespace velko::vasq
{
/** The desktop host's MIDI control, owned by the controller: start and stop with the host,
    MIDI learn, the last-touched loader control and the MIDI state object; its engine (Impl)
    owns the input hub and applies incoming messages to the hosted processor.

    The controller attaches the loader by writing processor, volumeParameter and the volume
    range, marks a self-test with selfTest before start, and installs onChange (the notify
    callback) and persist; these public members are references into the engine, so there is
    one copy of each.

    Threads: the message thread, except noteTouched (any thread). */
class MidiControl
{
public:
    struct Callbacks
    {
        std::function<void()> notify;
        std::function<void (const juce::var&)> persist;
    };

    /** Runs the retry of failed opens; the default one is a juce::Timer, tests give one they
        tick themselves. */
    class RetryClock
    {
    public:
        virtual ~RetryClock() = default;
        virtual void start (int periodMs) = 0;
        virtual void stop() = 0;
        virtual bool isRunning() const = 0;
        std::function<void()> onTick;
    };

    struct LearnState
    {
        struct Capture
        {
            int input = -1;
            midi::SourceType type = midi::SourceType::cc7;
            int channel = 1;
            int number = 0;
            std::uint32_t timeMs = 0;
            bool pair = false;
        };

        bool armed = false;
        juce::String target;
        bool seen = false;
        midi::Source seenSource;
        int seenInput = -1;
        bool pairSeen = false;
        std::vector<Capture> ccHistory; // the last captured message of each input
        juce::String seenDevice, seenText, seenKey;
    };

    /** The engine: hub, mappings, learn capture, persisting and the retry of failed opens.
        Message thread; its asynchronous update is triggered from any thread. */
    class Impl final : private juce::AsyncUpdater
    {
    public:
        struct RuntimeMapping
        {
            midi::Mapping mapping;
            bool pickedUp = false;
            bool hasLastIncoming = false;
            double lastIncoming = 0.0;
            bool hasLastSent = false;
            double lastSent = 0.0;
            int msb = -1;
            int lsb = 0;
            int lastRaw = -1;

            void reset() { *this = RuntimeMapping { mapping }; }
        };

        struct VolumeRange
        {
            float start = 0.0001f, end = 4.0f, skew = 0.3f;
        };

        static constexpr int retryPeriodMs = 2000;

        Impl (Callbacks callbacks, std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs,
              std::unique_ptr<RetryClock> clock);
        ~Impl() override;

        // Life cycle and learn
        void start (const juce::var& midiSettings);
        void stop();
        void clearLearn();
        void updateActivity();
        juce::var learnStart (const juce::String& targetId);
        juce::var learnLastTouched();
        juce::var learnCommit (const juce::var& options);
        juce::var learnCancel();
        void noteTouched (const juce::String& targetId);

        // The engine
        void drainMidi();
        void handleMessage (const MidiInputHub::Message& message);
        void applyValue (RuntimeMapping& m, int raw);
        void setMappings (const std::vector<midi::Mapping>& list, const juce::String& editedTarget);
        std::vector<midi::Mapping> copyMappings() const;
        void persistIfChanged();
        void postRefresh();
        void retryTick();
        void applyRetryRule();
        void deviceChanged (bool openedAny, bool settingsChanged);
        void resetRunState();
        /** The loader in use: the test's targets, else the attached processor's. */
        LoaderTargets* currentLoader();

        // The state
        juce::var toSettingsVar() const;
        juce::var stateVar() const;
        juce::var stateVarWithError (const juce::String& error) const;
        juce::var stateVarWith (const juce::String& error) const;

        // Volume curve (single precision, as the loader's parameter works)
        float positionToGain (float p, bool gainLimit) const;
        float gainToPosition (float g, bool gainLimit) const;

        std::function<void()> notify;
        std::function<void (const juce::var&)> persist;
        MidiInputHub hub;
        RezovErizoProcessor* loader = nullptr;
        juce::RangedAudioParameter* volumeParameter = nullptr;
        VolumeRange volumeRange;
        RezovErizo::KnobPlugin::DeltaApplier volumeStepper;
        /** Stands in for the processor's targets when set (tests). */
        LoaderTargets* targets = nullptr;
        bool selfTest = false;
        bool isRunning = false;
        std::vector<RuntimeMapping> mappings;
        LearnState learn;
        int lastTouched = -1;
        std::atomic<int> pendingTouched { -1 };
        std::atomic<bool> refreshPending { false };
        juce::String lastPersistedJson;
        std::unique_ptr<RetryClock> retryClock;

    private:
        void handleAsyncUpdate() override;
        void captureLearn (const MidiInputHub::Message& message, int kind, int number);
        bool swallowed (int kind, int channel, int number) const;
        void volumeSet (RuntimeMapping& m, float p);
        void volumeStep (int n);

        std::unique_ptr<LoaderTargets> processorTargets; // over processorTargetsOf
        RezovErizoProcessor* processorTargetsOf = nullptr;
    };

    MidiControl();
    explicit MidiControl (Callbacks callbacks, std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs = nullptr,
                          std::unique_ptr<RetryClock> clock = nullptr);
    ~MidiControl();

    void start (const juce::var& midiSettings) { impl->start (midiSettings); }
    void stop() { impl->stop(); }
    bool running() const { return impl->isRunning; }
    juce::var toSettingsVar() const { return impl->toSettingsVar(); }
    juce::var stateVar() const { return impl->stateVar(); }
    juce::var stateVarWith (const juce::String& error) const { return impl->stateVarWith (error); }

    /** The controller's learn calls: each answers the MIDI state, with "error" when refused,
        and changes nothing when it refuses. The controller runs them under its re-entrancy
        guard with its user-edit flag raised (so the save that a commit triggers through
        persist counts as a user edit), and fires onLearnArmed after learnStart or
        learnLastTouched answered without "error". learnLastTouched first takes over a
        touch that noteTouched reported and the message loop has not delivered yet. */
    juce::var learnStart (const juce::String& targetId) { return impl->learnStart (targetId); }
    juce::var learnLastTouched() { return impl->learnLastTouched(); }
    juce::var learnCommit (const juce::var& options) { return impl->learnCommit (options); }
    juce::var learnCancel() { return impl->learnCancel(); }

    /** The loader control touched last (any thread); ids that are no target are ignored. */
    void noteTouched (const juce::String& targetId) { impl->noteTouched (targetId); }
    /** A notify on a later turn of the message loop (after lastTouched was written). */
    void refreshLater() { impl->postRefresh(); }
    /** Forgets every mapping's pickup and 14-bit halves and the volume step (a new loader). */
    void resetRunState() { impl->resetRunState(); }

    Impl& engine() noexcept { return *impl; }

private:
    std::unique_ptr<Impl> impl;

public:
    // The controller's view of the engine's fields (references into impl).
    RezovErizoProcessor*& processor;
    juce::RangedAudioParameter*& volumeParameter;
    float& volumeStart;
    float& volumeEnd;
    float& volumeSkew;
    bool& selfTest;
    int& lastTouched;
    std::function<void()>& onChange;
    std::function<void (const juce::var&)>& persist;

    JUCE_DECLARE_NON_COPYABLE (MidiControl)
};
} // namespace velko::vasq
