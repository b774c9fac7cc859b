#pragma once

#include "desktop/shell/host_log.h"
#include "desktop/telemetry/telemetry_scrubber.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace velko::vasq::telemetry
{
/** What a report carries from the message thread to the worker: the kind, the build and
    machine facts, the uptime, the controller's engine status and a copy of the host log's ring. */
struct ReportSnapshot
{
    juce::String kind, subtype;
    juce::String build, os, osVersion, arch, cpu, client;
    std::int32_t ramMb = 0;
    std::int64_t uptimeMs = 0;
    juce::var status;
    HostLog::RingSnapshot log;
};

/** One row of a field table: the key, its type letter ('b' boolean, 'i' integer, 'n' number,
    's' text) and, for texts, the most characters kept. */
struct FieldRow
{
    const char* key;
    char type;
    int maxChars = 0;
};

using FieldTable = std::vector<FieldRow>;

/** The report's field tables: "engine", each of its "sources", "counters", "insert", "vasq"
    (the host's settings) and "devices". */
const FieldTable& engineFields();
const FieldTable& sourceFields();
const FieldTable& counterFields();
const FieldTable& insertFields();
const FieldTable& hostSettingsFields();
const FieldTable& deviceFields();

/** The most bytes of serialised payload a report has, its log lines included. */
inline constexpr std::size_t maxPayloadBytes = 131072;

/** A value in its report form by its type letter, void when it is left out: a boolean stays;
    an integer stays and a finite decimal rounds half away from zero ('i'); a number stays
    ('n'); a text is scrubbed and cut to maxChars characters ('s'). */
juce::var cleanField (const juce::var& value, char type, int maxChars, const IdentifyingWords& words);

/** A new object with, in table order, every row of the source object that cleanField keeps;
    an empty object for a source that is not an object. */
juce::var cleanObject (const juce::var& source, const FieldTable& table, const IdentifyingWords& words);

/** True when a restart-counter key may be sent: none of the device-naming words, and unless it
    ends in "_len", none of the identifier words (ignoring case). */
bool isReportableCounterKey (const juce::String& key);

/** The report as compact JSON: the field tables applied to the status, the restart counters
    filtered, the texts scrubbed, and the newest log lines that fit within maxPayloadBytes
    (oldest first, the rest counted as dropped). Empty once isCancelled answers true.
    Worker thread; reads only its arguments. */
juce::String buildPayload (const ReportSnapshot& snapshot, const IdentifyingWords& words, const std::function<bool()>& isCancelled);

/** The compact JSON form the reports use (no white space, at most 15 decimal places). */
juce::String compactJson (const juce::var& value);
} // namespace velko::vasq::telemetry
