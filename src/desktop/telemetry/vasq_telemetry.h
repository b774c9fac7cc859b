#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace velko::vasq::telemetry
{
/** Host telemetry as the controller and the shell use it: the consent flag, its clock, the
    restart-time queue, noteFailure, the status provider that the controller installs, and the
    facts the page's telemetry panel shows (consent, diagnostics id, arming mode, the last
    performance flag and the last report).

    This is the seam the controller takes; reports, the worker and the sender are not built
    here: noteFailure records each failure it is given (kind, detail), and start sends nothing
    (it only notes that the shell started it, after connecting the controller).
    Message thread only. */
/** A usable sign-in for reports: the access token and the user's e-mail address, both empty
    when there is none. */
struct Token
{
    juce::String accessToken;
    juce::String email;
};

class VasqTelemetry
{
public:
    struct Failure
    {
        juce::String kind;
        juce::String detail;
    };

    void noteFailure (const juce::String& kind, const juce::String& detail);
    void start() { started = true; }

    bool started = false;
    std::function<Token()> tokenSource; // the shell's: the stored sign-in while it has a minute left
    std::function<bool()> consentGetter;        // empty: consent not given
    std::function<bool()> consentDecidedGetter; // empty: unknown whether the user chose
    juce::String diagnosticsId;
    int armingMode = 1; // 0 off, 2 performance armed, other values crash reports only
    bool flagRead = false;
    int flagState = 0; // 0 open, 1 closed, 2 unreachable, 3 unparseable, 4 stale
    juce::String flagReason;
    std::int64_t flagUntilMs = 0, flagAsOfMs = 0;
    juce::String lastReportKind, lastReportOutcome;
    std::int64_t lastReportMs = 0;
    juce::String why;

    bool diagnosticsConsent = false;
    std::function<std::int64_t()> clockMs = [] { return juce::Time::currentTimeMillis(); };
    std::deque<std::int64_t> restartTimes;
    std::function<juce::var()> statusProvider;

    std::vector<Failure> failures; // recorded by noteFailure
};
} // namespace velko::vasq::telemetry
