/*
 * Fetches a stored arrivals layout and merges it into the rows held locally. runArrivalsDownload
 * performs the request, deals with a 202 answer by polling or by telling the caller to watch a
 * socket, and parses a successful body. mergeArrivalsLayout then adds the valid rows whose keys
 * are not held yet and returns those the page is to hear of. The clock and the download are passed
 * in, so the waiting depends on neither real time nor a real connection.
 */
#include "wizard/resume/arrivals_hydration.h"

#include "common/text/strict_json.h"
#include "wizard/resume/resume_start.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
class SystemHydrationClock final : public HydrationClock
{
public:
    juce::uint32 nowMs() override { return juce::Time::getMillisecondCounter(); }
    void pause (int milliseconds) override { juce::Thread::sleep (milliseconds); }
};

/** The key of a layout row, -1 when missing or not a whole number in range. */
int rowKey (const juce::var& row, const char* key)
{
    const auto& value = row[key];
    // Text and booleans are refused rather than converted: the string "3" yields -1.
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return -1;
    const double number = static_cast<double> (value);
    // The range is checked before the cast, since converting a double outside int's range is
    // undefined. 3.0 gives 3; 3.5 and 2147483648 give -1.
    return std::isfinite (number) && number >= 0.0 && number <= 2147483647.0 && number == std::floor (number)
               ? static_cast<int> (number)
               : -1;
}

bool heldAlready (const juce::Array<juce::var>& rows, const char* key, int wanted)
{
    // A held row with an unusable key reads as -1 and so never matches a valid key.
    for (const auto& row : rows)
        if (rowKey (row, key) == wanted)
            return true;
    return false;
}

/** The valid rows of one list of the layout: objects with a key of 0 or more and an
    "arrivals" array. */
juce::Array<juce::var> validRows (const juce::var& list, const char* key)
{
    juce::Array<juce::var> rows;
    if (const auto* elements = list.getArray())
        for (const auto& row : *elements)
            if (row.isObject() && rowKey (row, key) >= 0 && row["arrivals"].isArray())
                rows.add (row);
    return rows;
}
} // namespace

HydrationClock& HydrationClock::system()
{
    static SystemHydrationClock clock;
    return clock;
}

ArrivalsDownloadOutcome runArrivalsDownload (const std::function<NetworkHelper::Response()>& download, bool reopenPoll,
                                             const std::atomic<bool>& cancelled, HydrationClock& clock,
                                             const std::function<void()>& computing)
{
    // The first request is sent even if cancelled is already set; the flag only ends the polling.
    auto response = download();
    if (response.statusCode == 202)
    {
        if (reopenPoll)
        {
            // Runs on the calling thread and blocks it during the pauses. Any status other than
            // 202 ends it, errors included.
            for (int pass = 0; pass < ArrivalsHydration::pollReRequests; ++pass)
            {
                if (cancelled.load())
                    break;
                // Reported once, before the first pause, however many requests follow.
                if (pass == 0)
                    computing();
                clock.pause (ArrivalsHydration::pollPauseMs);
                // Checked again because the cancel may arrive during the pause. The response then
                // stays at 202, so ok, notFound and watchSocket all end up false.
                if (cancelled.load())
                    break;
                response = download();
                if (response.statusCode != 202)
                    break;
            }
        }
        else
        {
            computing();
        }
    }

    ArrivalsDownloadOutcome outcome;
    outcome.status = response.statusCode;
    const auto& bytes = response.data;
    // The payload may arrive as raw bytes or as text; an empty 200 does not count as success.
    outcome.ok = response.statusCode == 200 && (bytes.getSize() > 0 || response.body.isNotEmpty());
    outcome.notFound = response.statusCode == 404;
    // With polling, a 202 left after the last request does not ask for the socket.
    outcome.watchSocket = ! reopenPoll && response.statusCode == 202;
    if (outcome.ok)
    {
        // Bytes take precedence over text. A parse failure leaves ok true and the layout void,
        // which mergeArrivalsLayout treats as nothing to merge.
        juce::var parsed;
        const bool parsedOk = bytes.getSize() > 0 ? parseStrictJson (bytes.getData(), bytes.getSize(), parsed).wasOk()
                                                  : parseStrictJson (response.body, parsed).wasOk();
        if (parsedOk)
            outcome.layout = parsed;
    }
    return outcome;
}

MergedArrivals mergeArrivalsLayout (const juce::var& layout, juce::Array<juce::var>& geoRows,
                                    juce::Array<juce::var>& positionEntries)
{
    MergedArrivals merged;
    if (! layout.isObject())
        return merged;
    // A geo row held locally stays as it is; the page still hears of the stored one.
    for (const auto& row : validRows (layout["geo"], "parkedChannel"))
    {
        // geoRows grows during the loop, so a key repeated within the layout is added once, the
        // first row winning. Each of its rows is still reported.
        if (! heldAlready (geoRows, "parkedChannel", rowKey (row, "parkedChannel")))
            geoRows.add (row);
        merged.geoRows.add (row);
    }
    for (const auto& entry : validRows (layout["positions"], "index"))
    {
        // Unlike a geo row, a position already held is neither added nor reported.
        if (heldAlready (positionEntries, "index", rowKey (entry, "index")))
            continue;
        positionEntries.add (entry);
        merged.positionEntries.add (entry);
    }
    return merged;
}

juce::String geoStatusSocketUrl (const juce::String& baseUrl, const juce::String& measurementId)
{
    return socketBaseOf (baseUrl) + "/api/measurements/" + measurementId + "/ws/geo-status";
}
} // namespace RezovErizo::Wizard
