/*
 * Turns a snapshot of app facts, engine status and log lines into the JSON text of a report. Field
 * tables act as allow-lists: cleanObject copies just the keys that have a row, and cleanField
 * drops a value of the wrong type, so a new status key stays out of the report until a row or
 * explicit code in buildPayload admits it. buildPayload assembles the fixed sections first,
 * measures them, then spends the bytes left on log lines, starting from the newest. The tables are
 * built once and then only read; the other state lives in local variables.
 */
#include "desktop/telemetry/telemetry_report.h"

#include "desktop/telemetry/vasq_telemetry.h"

#include <algorithm>
#include <cmath>

namespace velko::vasq::telemetry
{
namespace
{
constexpr int maxSources = 16;
// Counts entries written, so keys that are refused do not use up the allowance.
constexpr int maxRestartKeys = 32;
constexpr int maxRestartKeyChars = 64;
constexpr int maxCategoryChars = 16;
constexpr int maxMessageChars = 2048;
// Bytes held back because "dropped" is measured with the ring's own count and may gain digits once
// the lines left out are added to it.
constexpr std::size_t lineRoomReserve = 32;

juce::var newObject()
{
    // The var shares ownership of the object by reference count, so a raw pointer from
    // getDynamicObject() is valid while some var still holds it.
    return juce::var (new juce::DynamicObject());
}

/** The object a value holds; null for anything else (an array included, which JUCE counts as an object). */
juce::DynamicObject* asObject (const juce::var& v)
{
    return v.isArray() ? nullptr : v.getDynamicObject();
}

bool isFiniteDecimal (const juce::var& v)
{
    // NaN and infinity are refused because JSON has no number form for them.
    return v.isDouble() && std::isfinite ((double) v);
}

/** An integer unchanged, a finite decimal rounded half away from zero, else void. */
juce::var roundedInteger (const juce::var& v)
{
    if (v.isInt() || v.isInt64())
        return v;
    // For example 2.5 becomes 3 and -2.5 becomes -3.
    if (isFiniteDecimal (v))
        return (juce::int64) std::llround ((double) v);
    return {};
}

juce::var atLeastZero (juce::int64 v)
{
    return v < 1 ? (juce::int64) 0 : v;
}

juce::String scrubbedAndCut (const juce::String& text, int maxChars, const IdentifyingWords& words)
{
    // Scrubbing has to come before the cut: a 17-character MAC address cut to 16 characters first
    // would no longer match its rule and would stay in the text.
    return scrubText (text, words).substring (0, maxChars);
}

std::size_t utf8Bytes (const juce::String& text)
{
    return text.getNumBytesAsUTF8();
}

// The source must already be known to be an object, as the pointer is used without a null test;
// buildPayload checks this before the call. Unlike the table sections, the key names here are
// open, so each one is scrubbed and filtered as well as its value.
juce::var restartCounters (const juce::var& source, const IdentifyingWords& words)
{
    auto out = newObject();
    const auto* object = asObject (source);
    int written = 0;
    for (const auto& property : object->getProperties())
    {
        if (written >= maxRestartKeys)
            break;
        const auto key = scrubbedAndCut (property.name.toString(), maxRestartKeyChars, words);
        const auto value = roundedInteger (property.value);
        // The filter sees the scrubbed and cut key, the form that would be sent. The empty test
        // also keeps an empty name from becoming a property identifier, which JUCE does not allow.
        if (key.isEmpty() || value.isVoid() || ! isReportableCounterKey (key))
            continue;
        // Two names that scrub to the same key share one property: the later value replaces the
        // earlier one, and both count towards the limit.
        out.getDynamicObject()->setProperty (key, value);
        ++written;
    }
    return out;
}

juce::var logLine (const HostLog::RingEntry& entry, const std::vector<juce::String>& categories, const IdentifyingWords& words)
{
    auto line = newObject();
    auto* o = line.getDynamicObject();
    o->setProperty ("t", (juce::int64) entry.timeMs);
    o->setProperty ("l", "I");
    // An index past the category list gives "other" instead of reading out of bounds.
    o->setProperty ("c", entry.categoryIndex < categories.size() ? categories[entry.categoryIndex].substring (0, maxCategoryChars)
                                                                 : juce::String ("other"));
    o->setProperty ("m", scrubbedAndCut (entry.message, maxMessageChars, words));
    return line;
}
} // namespace

//==============================================================================
const FieldTable& engineFields()
{
    // Row order is the order of the keys in the output. An 's' row needs a length, since the
    // default of 0 would cut its text to nothing. The "sources" array has no row because
    // buildPayload cleans it element by element.
    static const FieldTable table {
        { "running", 'b' },
        { "mode", 's', 32 },
        { "modeReason", 's', 256 },
        { "error", 's', 512 },
        { "detail", 's', 1024 },
        { "waiting", 'b' },
        { "permissionWaiting", 'b' },
        { "sampleRate", 'n' },
        { "periodFrames", 'i' },
        { "channels", 'i' },
        { "layout", 's', 128 },
        { "underruns", 'i' },
        { "overruns", 'i' },
        { "callbacks", 'i' },
        { "latencyMs", 'n' },
        { "loaderLatencyMs", 'n' },
        { "asioStalled", 'b' },
    };
    return table;
}

const FieldTable& sourceFields()
{
    static const FieldTable table {
        { "kind", 's', 32 },
        { "channels", 'i' },
        { "onSinkClock", 'b' },
        { "driftPpm", 'n' },
        { "underruns", 'i' },
        { "overruns", 'i' },
        { "fifoFill", 'n' },
        { "fifoTarget", 'n' },
        { "deliveryLatencyFrames", 'n' },
        { "feedForwardPpm", 'n' },
        { "recentres", 'i' },
        { "rejectedStamps", 'i' },
        { "bridgedFrames", 'i' },
        { "impossiblePrimes", 'i' },
    };
    return table;
}

const FieldTable& counterFields()
{
    // "restartsByReason" is an object with open keys, which no type letter covers, so
    // restartCounters handles it.
    static const FieldTable table { { "starts", 'i' }, { "failedStarts", 'i' }, { "maxBackoffIndex", 'i' }, { "sameFormatRelocks", 'i' } };
    return table;
}

const FieldTable& insertFields()
{
    static const FieldTable table { { "state", 's', 32 }, { "reason", 's', 256 }, { "keepAliveOpen", 'b' }, { "wizardHold", 'b' } };
    return table;
}

const FieldTable& hostSettingsFields()
{
    static const FieldTable table {
        { "mode", 's', 32 },
        { "enabled", 'b' },
        { "loaderBypass", 'b' },
        { "outputRingPeriods", 'i' },
        { "preferredPeriodFrames", 'i' },
        { "hwInputEnabled", 'b' },
        { "startOnLogin", 'b' },
    };
    return table;
}

const FieldTable& deviceFields()
{
    static const FieldTable table { { "sinkLabel", 's', 256 }, { "endpointName", 's', 256 } };
    return table;
}

//==============================================================================
juce::var cleanField (const juce::var& value, char type, int maxChars, const IdentifyingWords& words)
{
    switch (type)
    {
        case 'b':
            // The type must match exactly: an integer 1 is left out, not read as true.
            return value.isBool() ? value : juce::var();
        case 'i':
            return roundedInteger (value);
        case 'n':
            return value.isInt() || value.isInt64() || isFiniteDecimal (value) ? value : juce::var();
        case 's':
            return value.isString() ? juce::var (scrubbedAndCut (value.toString(), maxChars, words)) : juce::var();
        default:
            return {};
    }
}

juce::var cleanObject (const juce::var& source, const FieldTable& table, const IdentifyingWords& words)
{
    auto out = newObject();
    const auto* object = asObject (source);
    if (object == nullptr)
        return out;
    for (const auto& row : table)
    {
        const juce::Identifier key (row.key);
        if (! object->hasProperty (key))
            continue;
        auto value = cleanField (object->getProperty (key), row.type, row.maxChars, words);
        // Void marks a value of the wrong type; its key is omitted, not sent as null. An empty
        // text is not void and stays.
        if (! value.isVoid())
            out.getDynamicObject()->setProperty (key, value);
    }
    return out;
}

bool isReportableCounterKey (const juce::String& key)
{
    const auto lower = key.toLowerCase();
    // These words are tested before the "_len" exception, so they refuse a key whatever its
    // ending: "deviceid_len" is refused, while "token_len" passes and "token" does not. Matching
    // is by substring, so "fluid_stops" is refused too, for its "uid".
    for (const char* word : { "deviceid", "endpointid", "sinkkey", "sinkid", "defaultsink", "inputid" })
        if (lower.contains (word))
            return false;
    if (lower.endsWith ("_len"))
        return true;
    for (const char* word : { "token", "uid", "serial", "guid", "clsid", "device_id", "hwid", "machine" })
        if (lower.contains (word))
            return false;
    return true;
}

juce::String compactJson (const juce::var& value)
{
    // buildPayload both measures and produces its text through this function, so the byte counts
    // hold only while the two uses share one format.
    return juce::JSON::toString (value, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none).withMaxDecimalPlaces (15));
}

juce::String buildPayload (const ReportSnapshot& snapshot, const IdentifyingWords& words, const std::function<bool()>& isCancelled)
{
    const auto& status = snapshot.status;
    // A missing key and a parent that is not an object both give void, so the sections below need
    // no separate checks for an incomplete status.
    const auto propertyOf = [] (const juce::var& v, const char* key) {
        const auto* object = asObject (v);
        return object != nullptr ? object->getProperty (key) : juce::var();
    };
    const auto property = [&] (const char* key) { return propertyOf (status, key); };

    // Local copies, as the snapshot is const and the normalised values are the ones sent.
    auto kind = snapshot.kind, subtype = snapshot.subtype;
    normaliseReportKind (kind, subtype);

    auto payload = newObject();
    auto* p = payload.getDynamicObject();
    p->setProperty ("schema", 1);
    p->setProperty ("kind", kind);
    p->setProperty ("subtype", subtype);

    auto app = newObject();
    auto* a = app.getDynamicObject();
    a->setProperty ("build", scrubbedAndCut (snapshot.build, 32, words));
    a->setProperty ("os", scrubbedAndCut (snapshot.os, 64, words));
    a->setProperty ("os_version", scrubbedAndCut (snapshot.osVersion, 64, words));
    a->setProperty ("arch", scrubbedAndCut (snapshot.arch, 16, words));
    a->setProperty ("cpu", scrubbedAndCut (snapshot.cpu, 128, words));
    a->setProperty ("ram_mb", snapshot.ramMb < 1 ? 0 : snapshot.ramMb);
    a->setProperty ("client", scrubbedAndCut (snapshot.client, 64, words));
    p->setProperty ("app", app);

    p->setProperty ("uptime_ms", atLeastZero (snapshot.uptimeMs));
    const auto runningMs = roundedInteger (property ("engine_running_ms"));
    // A missing or non-numeric time is sent as 0, a negative one is raised to 0, and 12.5 becomes
    // 13.
    p->setProperty ("engine_running_ms", runningMs.isVoid() ? juce::var ((juce::int64) 0) : atLeastZero ((juce::int64) runningMs));
    p->setProperty ("vasq", cleanObject (property ("vasq"), hostSettingsFields(), words));

    const auto engineStatus = property ("engine");
    auto engine = cleanObject (engineStatus, engineFields(), words);
    if (const auto sourcesStatus = propertyOf (engineStatus, "sources"); sourcesStatus.isArray())
    {
        juce::Array<juce::var> sources;
        for (const auto& element : *sourcesStatus.getArray())
        {
            if (sources.size() >= maxSources)
                break;
            // An element that is not an object still adds an empty object, so positions match the
            // status array.
            sources.add (cleanObject (element, sourceFields(), words));
        }
        engine.getDynamicObject()->setProperty ("sources", sources);
    }
    p->setProperty ("engine", engine);

    const auto insertStatus = property ("insert");
    // "insert" is left out when the status has none, whereas "vasq", "engine", "counters" and
    // "devices" are then sent as empty objects.
    if (asObject (insertStatus) != nullptr)
        p->setProperty ("insert", cleanObject (insertStatus, insertFields(), words));

    const auto countersStatus = property ("counters");
    auto counters = cleanObject (countersStatus, counterFields(), words);
    if (const auto reasons = propertyOf (countersStatus, "restartsByReason"); asObject (reasons) != nullptr)
        counters.getDynamicObject()->setProperty ("restartsByReason", restartCounters (reasons, words));
    p->setProperty ("counters", counters);
    p->setProperty ("devices", cleanObject (property ("devices"), deviceFields(), words));

    // The log: the newest lines that fit the room the rest of the payload leaves.
    const auto& ring = snapshot.log;
    auto log = newObject();
    log.getDynamicObject()->setProperty ("dropped", (juce::int64) ring.dropped);
    log.getDynamicObject()->setProperty ("truncated", (juce::int64) ring.truncated);
    log.getDynamicObject()->setProperty ("lines", juce::Array<juce::var>());
    // The payload and this variable now share one object, so later changes made through log show
    // up in the payload without setting it again.
    p->setProperty ("log", log);

    const auto withoutLines = utf8Bytes (compactJson (payload));
    // The comparison comes first because the subtraction is unsigned and would wrap. With 6000
    // bytes used, the room is 131072 - 32 - 6000 = 125040; with 131041 used, it is 0 and no line
    // is kept.
    std::size_t room = withoutLines + lineRoomReserve > maxPayloadBytes ? 0 : maxPayloadBytes - lineRoomReserve - withoutLines;
    std::vector<juce::var> kept; // newest first
    for (auto it = ring.lines.rbegin(); it != ring.lines.rend(); ++it)
    {
        // Asked before each line, as scrubbing the lines is repeated work that grows with the log.
        // An empty function means the build cannot be cancelled.
        if (isCancelled && isCancelled())
            return {};
        auto line = logLine (*it, ring.categories, words);
        const auto length = utf8Bytes (compactJson (line));
        // The extra byte pays for the comma between lines: a 50-byte line needs 51. The first line
        // that does not fit ends the search, even if an older one is shorter, so the kept lines
        // are an unbroken run up to the newest.
        if (room < length + 1)
            break;
        room -= length + 1;
        kept.push_back (std::move (line));
    }
    // Puts the oldest line first, which also lets the loop below shed old lines by raising its
    // start index.
    std::reverse (kept.begin(), kept.end());
    const auto notKept = (juce::int64) (ring.lines.size() - kept.size());

    // Checks the real size of the finished text and, while it is too large, removes one more of
    // the oldest lines and serialises again. The loop ends at the latest when no lines remain.
    for (std::size_t k = 0;; ++k)
    {
        juce::Array<juce::var> lines;
        for (auto i = k; i < kept.size(); ++i)
            lines.add (kept[i]);
        log.getDynamicObject()->setProperty ("lines", lines);
        // With 100 lines in the ring, 60 kept and 5 already dropped there, the first pass reports
        // 0 + 40 + 5 = 45.
        log.getDynamicObject()->setProperty ("dropped", (juce::int64) k + notKept + (juce::int64) ring.dropped);
        auto text = compactJson (payload);
        if (utf8Bytes (text) <= maxPayloadBytes || k >= kept.size())
            return text;
    }
}
} // namespace velko::vasq::telemetry
