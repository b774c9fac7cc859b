#pragma once

#include "common/network/network_helper.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class WizardDebugLogger;

/** The debounced save of the measurement's metadata on the service: callers mark it
    dirty, and once the changes have been quiet for the debounce interval it asks the
    provider for the metadata, works out the top-level keys that changed since the last
    successful save and sends only those with one PATCH on a short-lived thread of its
    own. At most one PATCH runs at a time; changes marked meanwhile become one follow-up
    save after a success.

    Threads: every member on the message thread, except getMeasurementId and markDirty
    (any thread; a state report from elsewhere is posted to the message thread). idLock
    guards measurementId. The PATCH thread touches only its own copies and the Shared
    block (sign-in service, logger, cancel token), which outlives the autosaver; its
    result comes back through a weak reference and is dropped once the autosaver is gone
    or when the generation moved on (abort). The destructor cancels the request in
    flight and drops the settle queue without running it. */
class MetadataAutosaver : private juce::Timer
{
public:
    enum class State
    {
        Idle = 0,
        Pending = 1,
        Saving = 2,
        Saved = 3,
        Failed = 4,     // the worker did not start, or the service answered outside 200..299
        NoResponse = 5, // no HTTP status at all
    };

    /** What the autosaver is made with. */
    struct Setup
    {
        juce::String serviceBaseUrl; // empty without an upload manager
        AuthenticationService* authService = nullptr;
        std::function<juce::var()> metadataProvider;
        std::function<void (State, const juce::String&)> stateCallback; // message thread
        WizardDebugLogger* logger = nullptr;
        juce::String measurementId; // empty: idle until a measurement is given
        int debounceMs = 0;         // 0: the standard interval
    };

    static constexpr int defaultDebounceMs = 250;
    static constexpr int patchTimeoutMs = 60000;
    static constexpr int messageChars = 240; // of a failed answer's body

    explicit MetadataAutosaver (const Setup& setup);
    ~MetadataAutosaver() override;

    virtual void setMeasurementId (const juce::String& id);
    virtual juce::String getMeasurementId() const;
    virtual void markDirty();
    /** Forgets the baseline and ignores the PATCH in flight (its request still ends). */
    virtual void abort();
    /** Cancels a save that waits: the debounce stops and the dirty and save-again marks go, so
        nothing is sent until the next markDirty. The baseline and a PATCH in flight are kept.
        The speaker layout's changes use it to keep a save from starting (also known as
        holdPendingSave). */
    virtual void idle();
    /** Runs work at once when no PATCH is in flight, else when its result arrives. */
    virtual void runWhenPatchSettles (std::function<void()> work);
    /** The metadata of the last save; void before one. */
    juce::var savedMetadata() const { return lastSaved; }

    State getState() const noexcept { return state; }
    virtual bool isPatchInFlight() const { return inFlight.load(); }

    /** The "meta" of a PATCH: the keys of next that differ from last (removed ones as
        void), with the speaker and the group key sets whole when any of their keys is in. */
    static juce::var changedKeys (const juce::var& next, const juce::var& last);

protected:
    /** For stand-ins that never save: no provider, no service. */
    MetadataAutosaver() : MetadataAutosaver (Setup {}) {}

private:
    struct Shared
    {
        AuthenticationService* authService = nullptr;
        WizardDebugLogger* logger = nullptr;
        NetworkHelper::CancelToken cancelToken;
    };
    struct Outcome
    {
        int status = 0;
        bool ok = false;
        juce::String message;
    };

    void timerCallback() override;
    void updateState (State newState, const juce::String& message);
    /** False when the thread could not be started. */
    bool runPatchOnBackgroundThread (juce::String body, juce::String id, std::int64_t generation, bool registered);
    void handlePatchResult (const Outcome& outcome, std::int64_t resultGeneration);
    void log (int level, const juce::String& text) const;

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    const juce::String baseUrl;
    AuthenticationService* const authService;
    const std::function<juce::var()> provider;
    const std::function<void (State, const juce::String&)> stateCallback;
    WizardDebugLogger* const logger;
    const int debounceMs;

    mutable std::mutex idLock;
    juce::String measurementId; // idLock

    std::atomic<bool> dirty { false };
    std::atomic<bool> inFlight { false };
    std::atomic<bool> resaveRequested { false };
    std::atomic<std::int64_t> generation { 0 };
    State state = State::Idle;
    juce::var lastSaved;
    juce::var inFlightMeta;
    std::vector<std::function<void()>> settleQueue;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MetadataAutosaver)
    JUCE_DECLARE_NON_COPYABLE (MetadataAutosaver)
};
} // namespace RezovErizo::Wizard
