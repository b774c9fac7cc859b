#pragma once

#include "wizard/resume/arrivals_hydration_host.h"

#include <atomic>
#include <memory>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class AuthenticationService;
class WizardDebugLogger;

/** The hydration of a stored measurement's arrivals layout. Until the service's layout is
    known, the wizard writes and uploads no arrivals.json of its own: that upload would
    orphan the stored one. It latches the measurement, runs the download workers (the
    reopen-time poll and the page's single-shot re-asks, within their budget) and merges
    what lands into the session through the host.

    Threads: every member belongs to the message thread. A download worker runs on a
    thread of its own with copies, its cancel flag, the sign-in service, the logger, the
    clock and a weak reference to this object, and posts everything back to the message
    thread; results and progress of an older generation are dropped there. The host, the
    sign-in service, the logger and the clock outlive this object and its workers. */
class StoredArrivalsHydration
{
public:
    using Host = ArrivalsHydrationHost;

    /** logger may be null. */
    StoredArrivalsHydration (Host& host, AuthenticationService& authService, WizardDebugLogger* logger);
    ~StoredArrivalsHydration();

    /** Latches the measurement and starts a download worker for it; true when one was
        launched. An empty or unsafe id, or no sign-in, opens the gate: nothing to hydrate. */
    bool hydrate (const juce::String& measurementId, bool reopenPoll);
    /** The running worker stops and its result is dropped; the page's spinner stops. */
    void cancel();
    /** One guarded single-shot re-ask; an empty id stands for the latched measurement. */
    void reask (const juce::String& measurementId);
    /** The page learnt that no layout can be rebuilt for the id (no nearfield recordings):
        the gate opens when the id is the latched measurement of the flow's own. */
    void layoutUnavailable (const juce::String& measurementId);

    bool inFlight() const noexcept { return state.inFlight; }

private:
    friend struct Testing::ControllerProbe;

    /** What a download worker posts back. */
    struct Result
    {
        ArrivalsDownloadOutcome outcome;
        bool reopenPoll = false;
        int generation = 0;
        juce::String baseUrl;
        juce::String measurementId;
        juce::String token; // the bearer token used; goes only to the page
    };

    /** The download's state. Its upload gate is the host's arrivalsReady. */
    struct State
    {
        juce::String measurementId; // the one latched; also known as arrivalsHydrationMeasurementId
        bool inFlight = false;
        bool reopenPollInFlight = false;
        bool reaskDeferred = false;                // a re-ask waits for the reopen poll's result
        juce::uint32 startMs = 0;                  // the clock's counter when the running worker was launched
        int generation = 0;                        // results and progress of another generation are dropped
        int reaskCount = 0;                        // single-shot re-asks spent on the latched measurement
        std::shared_ptr<std::atomic<bool>> cancel; // shared with the running worker; a new one per launch
    };

    void applyResult (const Result& result);
    void notComputing() { host.pushToPage ("onGeoComputing", false); }

    Host& host;
    AuthenticationService& authService;
    WizardDebugLogger* logger;
    HydrationClock* clock = &HydrationClock::system(); // the counter and pauses; tests set their own
    State state;

    JUCE_DECLARE_WEAK_REFERENCEABLE (StoredArrivalsHydration)
    JUCE_DECLARE_NON_COPYABLE (StoredArrivalsHydration)
};
} // namespace RezovErizo::Wizard
