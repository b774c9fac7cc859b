#pragma once

#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace RezovErizo::Wizard
{
/** The millisecond counter and the pauses of the stored-sidecar hydrations. The system
    one reads juce::Time's 32-bit counter and sleeps; tests pass one that runs the pauses
    at once. nowMs on any thread; pause on worker threads only. */
class HydrationClock
{
public:
    virtual ~HydrationClock() = default;
    virtual juce::uint32 nowMs() = 0;
    virtual void pause (int milliseconds) = 0;

    /** The process's real clock; lives for the whole process. */
    static HydrationClock& system();
};

/** The download of a stored measurement's arrivals.json: the server may still be
    regenerating it (HTTP 202), and the reopen-time poll waits for it a while. */
namespace ArrivalsHydration
{
constexpr int downloadTimeoutMs = 60000;
constexpr int pollPauseMs = 3000;
constexpr int pollReRequests = 40; // after the first 202: at most 41 requests in all
constexpr juce::uint32 reopenWindowMs = 180000; // a re-ask is deferred while at most 179999 ms have passed
constexpr int reaskBudget = 4;                  // single-shot re-asks per latched measurement
} // namespace ArrivalsHydration

/** What a download worker found. */
struct ArrivalsDownloadOutcome
{
    int status = 0;      // 0: no connection
    bool ok = false;     // 200 with a non-empty body
    bool notFound = false;
    bool watchSocket = false; // a single-shot download got 202: the page waits on the socket
    juce::var layout;    // the parsed body; void unless ok (and void when it is not JSON)
};

/** Runs one hydration's requests after its token was taken: one download, and in
    reopen-poll mode up to 40 more, a pause apart, while the answer is 202. The cancel flag
    is read before and after each pause. computing is called once, at the first 202 (on
    this thread; the caller posts it). Worker thread. */
ArrivalsDownloadOutcome runArrivalsDownload (const std::function<NetworkHelper::Response()>& download, bool reopenPoll,
                                             const std::atomic<bool>& cancelled, HydrationClock& clock,
                                             const std::function<void()>& computing);

/** The rows a downloaded layout adds, as the page is told of them. */
struct MergedArrivals
{
    juce::Array<juce::var> geoRows;         // every valid geo row, also those already held
    juce::Array<juce::var> positionEntries; // only the entries newly taken
};

/** Merges a downloaded arrivals layout into the session's lists: a geo row (an object
    with "parkedChannel" >= 0 and an "arrivals" array) joins unless its parked channel is
    held already; a position entry ("index" >= 0 and "arrivals") likewise, keyed by
    index. Plain function. */
MergedArrivals mergeArrivalsLayout (const juce::var& layout, juce::Array<juce::var>& geoRows,
                                    juce::Array<juce::var>& positionEntries);

/** The address of the page's geo-status socket: the base with "https://" as "wss://" and
    "http://" as "ws://" (any other base unchanged), then the measurement's path. */
juce::String geoStatusSocketUrl (const juce::String& baseUrl, const juce::String& measurementId);
} // namespace RezovErizo::Wizard
