#pragma once

#include "wizard/telemetry/diagnostic_scrubber.h"
#include "wizard/telemetry/wizard_telemetry.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The wizard's device-trouble report: compact JSON, "schema_version" 1, a fresh
    version-4 "report_id", the scrubbed facts of the application, the trigger, the
    wizard's state, the devices and the recent debug log, at most 262144 bytes of UTF-8
    (unless its non-log part alone is larger). Device lines take the log budget first;
    lines that do not fit are left out and counted in "dropped" and "device_dropped".

    Plain functions, called on the telemetry thread on an event the queue no longer holds. */
constexpr std::size_t reportLimitBytes = 262144;
constexpr std::size_t reportSlackBytes = 64;
constexpr std::size_t contextLimitBytes = 15360;
constexpr int inventoryLimit = 32;
constexpr int numberListLimit = 32;
constexpr int messageChars = 4096;

/** The log lines of one ring as they go into the report, oldest first. */
struct LogLines
{
    std::vector<juce::var> objects;
    std::vector<std::size_t> costs; // UTF-8 bytes of each object's compact JSON + 1
    std::size_t leftOut = 0;        // older entries that did not fit (or were not visited)
    bool allFitted = true;
    bool stopped = false;
};

/** What the report is made of before it is written. */
struct ReportParts
{
    juce::var head; // schema_version ... devices, in order
    LogLines lines, deviceLines;
    std::int64_t dropped = 0, deviceDropped = 0, truncated = 0;
};

/** Integers unchanged, doubles to the nearest integer (halves away from zero), booleans
    0 or 1, texts as their leading decimal integer (0 when none), anything else 0. */
juce::var toIntegerValue (const juce::var& value);

/** At most the first 32 elements of an array (empty for anything else); integers only,
    or numbers with texts read as doubles. */
juce::var toNumberArray (const juce::var& value, bool integersOnly);

/** The newest entries that fit the budget (which shrinks by their costs), each message
    scrubbed and cut to 4096 characters; ends early when shouldStop answers true. */
LogLines buildLogLines (const std::vector<WizardDebugLogger::LogEntry>& entries, const IdentityWords& words,
                        std::size_t& budget, const std::function<bool()>& shouldStop, const juce::String& accountHome = {});

/** The report's text, leaving out the given numbers of the oldest lines of each ring
    (they are counted as dropped). */
juce::String buildReportEnvelope (const ReportParts& parts, std::size_t leaveOutLines, std::size_t leaveOutDeviceLines);

/** What a report takes from outside the event; tests give fixed values. */
struct ReportSeams
{
    std::function<std::int64_t()> wallMs;       // "sent_at_ms"; empty: the wall clock
    std::function<juce::String()> reportId;     // empty: a random version-4 UUID
    juce::String accountHome;                   // the account's home folder, scrubbed as "<home>"
};

/** The report of one event, or an empty text when shouldStop answered true while the
    log lines were prepared. */
juce::String buildTelemetryReport (const WizardTelemetry::Event& event, const juce::StringArray& identityCandidates,
                                   const std::function<bool()>& shouldStop, const ReportSeams& seams = {});
} // namespace RezovErizo::Wizard
