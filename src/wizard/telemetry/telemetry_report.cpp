/*
 * Builds the telemetry report, a compact JSON text, from one event. buildTelemetryReport() first
 * assembles everything but the log lines, measures it and gives the rest of the size limit to the
 * lines: device lines first, then the wizard's own. buildLogLines() fills that budget from the
 * newest entry backwards. buildReportEnvelope() renders the parts, and does so again with the
 * oldest lines left out while the text is too long. An empty result means that shouldStop ended
 * the work.
 */
#include "wizard/telemetry/telemetry_report.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// The size checks and the final report share this one format, so the measured costs match the
// bytes of the finished text.
juce::String compactJson (const juce::var& value)
{
    return juce::JSON::toString (value, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none).withMaxDecimalPlaces (15));
}

std::size_t utf8Bytes (const juce::String& text)
{
    return text.getNumBytesAsUTF8();
}

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

std::int64_t saturatedInt64 (double value)
{
    // Converting NaN or a double outside the target's range is undefined in C++, so these cases
    // are caught first. The bound is 2 to the power of 63: the largest int64 is one less and has
    // no exact double.
    if (std::isnan (value))
        return 0;
    if (value >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return (std::int64_t) value;
}

/** An optional sign and the leading digits of the trimmed text; 0 when there are none. */
std::int64_t leadingInteger (const juce::String& text)
{
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = p.getAndAdvance() == '-';
    std::int64_t value = 0;
    while (*p >= '0' && *p <= '9')
    {
        const int digit = (int) (p.getAndAdvance() - '0');
        // Tested before multiplying, as signed overflow is undefined. Once another digit would
        // pass the maximum, the result is the end of the range on the side of the sign, and the
        // remaining digits do not matter.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

juce::var intVar (std::int64_t value)
{
    // 48000 becomes a plain int, while 3000000000 does not fit one and stays 64-bit.
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max() ? juce::var ((int) value)
                                                                                                  : juce::var ((juce::int64) value);
}

juce::String cut (const juce::String& text, int chars)
{
    return text.length() > chars ? text.substring (0, chars) : text;
}

// Holds references only, so the words and the home must outlive it. text() scrubs before it cuts:
// a secret halved by the cut might no longer match its rule. The limit counts characters, not
// bytes.
struct Scrubber
{
    const IdentityWords& words;
    const juce::String& home;

    juce::String text (const juce::String& t, int chars) const { return cut (scrubDiagnosticText (t, words, home), chars); }
    juce::var value (const juce::var& v) const { return sanitizeDiagnosticValue (v, words, 1, home); }
};

juce::var lineObject (const WizardDebugLogger::LogEntry& entry, const Scrubber& scrub)
{
    auto line = newObject();
    auto* o = line.getDynamicObject();
    o->setProperty ("t", (juce::int64) entry.timeMs);
    o->setProperty ("l", WizardDebugLogger::levelLetter (entry.level));
    o->setProperty ("c", WizardDebugLogger::channelName (entry.channel));
    o->setProperty ("m", scrub.text (entry.message, messageChars));
    return line;
}

// A text counts only when it reads "true", in upper or lower case; "1" and "yes" are false here,
// though juce::var's own conversion would take them as true.
bool twoDeviceOf (const juce::var& value)
{
    if (value.isString())
        return value.toString().trim().equalsIgnoreCase ("true");
    return (bool) value;
}
} // namespace

juce::var toIntegerValue (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return value;
    if (value.isDouble())
    {
        const double d = (double) value;
        // Halves are rounded away from zero: 2.5 gives floor(3.0) = 3, and -2.5 gives -floor(3.0)
        // = -3.
        return intVar (saturatedInt64 (d < 0 ? -std::floor (-d + 0.5) : std::floor (d + 0.5)));
    }
    if (value.isBool())
        return (bool) value ? 1 : 0;
    if (value.isString())
        return intVar (leadingInteger (value.toString()));
    return 0;
}

juce::var toNumberArray (const juce::var& value, bool integersOnly)
{
    juce::Array<juce::var> out;
    if (const auto* array = value.getArray())
        for (int i = 0; i < array->size() && i < numberListLimit; ++i)
        {
            const auto& element = array->getReference (i);
            // When fractions are allowed, numbers pass unchanged and texts are parsed as doubles.
            // The rest goes through toIntegerValue(), so true becomes 1 in either mode and, with
            // integersOnly, 2.5 becomes 3.
            if (! integersOnly && (element.isInt() || element.isInt64() || element.isDouble()))
                out.add (element);
            else if (! integersOnly && element.isString())
                out.add (element.toString().trim().getDoubleValue());
            else
                out.add (toIntegerValue (element));
        }
    return out;
}

// Stops at the first line that does not fit, so the kept lines are an unbroken run of the latest
// ones. With a budget of 100 and costs of 40, 50 and 30 from the newest back, two lines stay, the
// budget falls to 10 and leftOut is 1. The budget is the caller's own variable, so a second call
// goes on with what the first one left.
LogLines buildLogLines (const std::vector<WizardDebugLogger::LogEntry>& entries, const IdentityWords& words,
                        std::size_t& budget, const std::function<bool()>& shouldStop, const juce::String& accountHome)
{
    const Scrubber scrub { words, accountHome };
    LogLines out;
    std::size_t visited = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    {
        // Asked before each entry is scrubbed, so a stop takes effect within one line's work. The
        // lines gathered so far stay in the result, marked as stopped.
        if (shouldStop && shouldStop())
        {
            out.stopped = true;
            out.allFitted = false;
            break;
        }
        auto line = lineObject (*it, scrub);
        // The extra byte pays for the comma between array elements.
        const auto cost = utf8Bytes (compactJson (line)) + 1;
        if (cost > budget)
        {
            out.allFitted = false;
            break;
        }
        budget -= cost;
        out.objects.push_back (std::move (line));
        out.costs.push_back (cost);
        ++visited;
    }
    out.leftOut = entries.size() - visited;
    // Back to oldest first. Both lists are turned because costs[i] belongs to objects[i], and
    // buildReportEnvelope() leaves lines out from the front, where the oldest now are.
    std::reverse (out.objects.begin(), out.objects.end());
    std::reverse (out.costs.begin(), out.costs.end());
    return out;
}

juce::String buildReportEnvelope (const ReportParts& parts, std::size_t leaveOutLines, std::size_t leaveOutDeviceLines)
{
    // The head is copied into a new object and parts stays unchanged, so the same parts can be
    // rendered again with other counts. Lines left out add to the totals: with 3 dropped before, 5
    // over the budget and 2 more left out now, "dropped" is 10.
    auto report = newObject();
    if (auto* head = parts.head.getDynamicObject())
        for (const auto& member : head->getProperties())
            report.getDynamicObject()->setProperty (member.name, member.value);

    const auto kept = [] (const LogLines& lines, std::size_t leaveOut) {
        juce::Array<juce::var> array;
        for (std::size_t i = std::min (leaveOut, lines.objects.size()); i < lines.objects.size(); ++i)
            array.add (lines.objects[i]);
        return array;
    };
    const auto leftOut = [] (const LogLines& lines, std::size_t leaveOut) {
        return (juce::int64) (lines.leftOut + std::min (leaveOut, lines.objects.size()));
    };
    auto log = newObject();
    auto* o = log.getDynamicObject();
    o->setProperty ("dropped", (juce::int64) parts.dropped + leftOut (parts.lines, leaveOutLines));
    o->setProperty ("device_dropped", (juce::int64) parts.deviceDropped + leftOut (parts.deviceLines, leaveOutDeviceLines));
    o->setProperty ("truncated", (juce::int64) parts.truncated);
    o->setProperty ("lines", kept (parts.lines, leaveOutLines));
    o->setProperty ("device_lines", kept (parts.deviceLines, leaveOutDeviceLines));
    report.getDynamicObject()->setProperty ("log", log);
    return compactJson (report);
}

juce::String buildTelemetryReport (const WizardTelemetry::Event& event, const juce::StringArray& identityCandidates,
                                   const std::function<bool()>& shouldStop, const ReportSeams& seams)
{
    const auto words = prepareIdentityWords (identityCandidates);
    const Scrubber scrub { words, seams.accountHome };

    juce::String kind = event.kind, subtype = event.subtype;
    // A pair that is not reportable is replaced as a whole. This test stands in for scrubbing,
    // which the kind and the subtype do not go through.
    if (! WizardTelemetry::isReportableEvent (kind.toStdString(), subtype.toStdString()))
        kind = subtype = "other";

    auto app = newObject();
    {
        auto* o = app.getDynamicObject();
        o->setProperty ("build", scrub.text (event.build, 32));
        o->setProperty ("os", scrub.text (event.os, 64));
        o->setProperty ("os_version", scrub.text (event.osVersion, 64));
        o->setProperty ("arch", scrub.text (event.arch, 16));
        o->setProperty ("cpu", scrub.text (event.cpu, 128));
        o->setProperty ("ram_mb", (int) event.ramMb);
        o->setProperty ("logging_build", event.loggingBuild);
        o->setProperty ("client", scrub.text (event.client, 64));
    }

    // The context goes whole or not at all: a part of it could mislead.
    juce::var context = scrub.value (event.context);
    if (context.getDynamicObject() == nullptr)
        context = newObject();
    else if (utf8Bytes (compactJson (context)) > contextLimitBytes)
    {
        // The size is taken after scrubbing, since that is the form sent. The "_truncated" mark
        // tells a context that was too large from one that was missing.
        context = newObject();
        context.getDynamicObject()->setProperty ("_truncated", true);
    }
    auto trigger = newObject();
    {
        auto* o = trigger.getDynamicObject();
        o->setProperty ("kind", kind);
        o->setProperty ("subtype", subtype);
        o->setProperty ("detail", scrub.text (event.detail, 512));
        o->setProperty ("context", context);
    }

    auto wizard = newObject();
    {
        auto* o = wizard.getDynamicObject();
        o->setProperty ("page", toIntegerValue (event.wizard["page"]));
        o->setProperty ("two_device", twoDeviceOf (event.wizard["two_device"]));
        const auto id = event.wizard["measurement_id"];
        // A missing and an empty id both become JSON null; a missing or empty device state becomes
        // "unknown" below.
        o->setProperty ("measurement_id", id.isVoid() || id.toString().isEmpty() ? juce::var() : juce::var (scrub.text (id.toString(), 64)));
        const auto state = event.wizard["device_state"];
        o->setProperty ("device_state", state.isVoid() || state.toString().isEmpty() ? juce::String ("unknown") : scrub.text (state.toString(), 32));
    }

    auto devices = newObject();
    {
        auto* o = devices.getDynamicObject();
        o->setProperty ("driver", scrub.text (event.devices["driver"].toString(), 32));
        const auto selected = event.devices["selected"];
        o->setProperty ("selected", selected.getDynamicObject() != nullptr ? scrub.value (selected) : newObject());
        juce::Array<juce::var> inventory;
        if (const auto* listed = event.devices["inventory"].getArray())
            for (const auto& entry : *listed)
            {
                if (inventory.size() >= inventoryLimit)
                    break;
                // Entries that are not objects are skipped without using up a place, as the limit
                // counts the accepted items.
                if (entry.getDynamicObject() == nullptr)
                    continue;
                auto item = newObject();
                auto* i = item.getDynamicObject();
                i->setProperty ("name", scrub.text (entry["name"].toString(), 128));
                i->setProperty ("in", toIntegerValue (entry["in"]));
                i->setProperty ("out", toIntegerValue (entry["out"]));
                i->setProperty ("rates", toNumberArray (entry["rates"], false));
                i->setProperty ("buffers", toNumberArray (entry["buffers"], true));
                inventory.add (item);
            }
        o->setProperty ("inventory", inventory);
        const auto sides = event.devices["sides"];
        if (sides.getDynamicObject() != nullptr)
            o->setProperty ("sides", scrub.value (sides));
    }

    ReportParts parts;
    parts.head = newObject();
    {
        auto* o = parts.head.getDynamicObject();
        o->setProperty ("schema_version", 1);
        o->setProperty ("report_id", seams.reportId ? seams.reportId() : juce::Uuid().toDashedString().toLowerCase());
        o->setProperty ("sent_at_ms", (juce::int64) (seams.wallMs ? seams.wallMs() : juce::Time::currentTimeMillis()));
        o->setProperty ("uptime_ms", (juce::int64) std::max<std::int64_t> (0, event.uptimeMs));
        o->setProperty ("app", app);
        o->setProperty ("trigger", trigger);
        o->setProperty ("wizard", wizard);
        o->setProperty ("devices", devices);
    }
    parts.dropped = event.dropped;
    parts.deviceDropped = event.deviceDropped;
    parts.truncated = event.truncated;

    // Rendered without lines to learn the size of the fixed part. The comparison comes before the
    // subtraction because the sizes are unsigned and a negative rest would wrap to a huge budget.
    // When the fixed part and the slack already reach the limit, the budget is 0 and no line fits.
    const auto bare = utf8Bytes (buildReportEnvelope (parts, 0, 0));
    std::size_t budget = bare + reportSlackBytes >= reportLimitBytes ? 0 : reportLimitBytes - reportSlackBytes - bare;

    parts.deviceLines = buildLogLines (event.deviceLines, words, budget, shouldStop, seams.accountHome);
    if (parts.deviceLines.stopped)
        return {};
    // The wizard's lines share what the device lines left of the budget. If a device line was
    // already left out they get nothing, and all of them count as left out.
    if (parts.deviceLines.allFitted)
    {
        parts.lines = buildLogLines (event.lines, words, budget, shouldStop, seams.accountHome);
        if (parts.lines.stopped)
            return {};
    }
    else
        parts.lines.leftOut = event.lines.size();

    std::size_t leaveLines = 0, leaveDeviceLines = 0;
    auto text = buildReportEnvelope (parts, 0, 0);
    // The budget was an estimate, so the finished text is measured. The excess is worked off by
    // the stored costs, the wizard's lines before the device lines and the oldest first: 50 bytes
    // too many with costs of 30 and 40 leave out two lines. The text is then rendered and measured
    // anew, as higher dropped counts can add digits.
    for (auto size = utf8Bytes (text); size > reportLimitBytes; size = utf8Bytes (text))
    {
        auto excess = size - reportLimitBytes;
        const auto before = leaveLines + leaveDeviceLines;
        // Taking the smaller of the two keeps the unsigned excess from wrapping below zero.
        while (excess > 0 && leaveLines < parts.lines.objects.size())
            excess -= std::min (excess, parts.lines.costs[leaveLines++]);
        while (excess > 0 && leaveDeviceLines < parts.deviceLines.objects.size())
            excess -= std::min (excess, parts.deviceLines.costs[leaveDeviceLines++]);
        if (leaveLines + leaveDeviceLines == before)
            break; // nothing left to leave out
        text = buildReportEnvelope (parts, leaveLines, leaveDeviceLines);
    }
    return text;
}
} // namespace RezovErizo::Wizard
