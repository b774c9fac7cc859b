#pragma once

#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the service stores for a measurement right now, as the speaker-removal paths
    read it before they touch the local session. A value record; built on the message
    thread. */
struct StoredMeasurementRead
{
    enum class Outcome : int
    {
        noResponse = 0,     // no connection, or a gateway status (502-504, 520-524)
        signInRequired = 1, // 401 or 403
        unreadable = 2,     // anything else not listed
        gone = 3,           // 404 with a JSON object body
        ok = 4,             // 2xx object naming the requested measurement
    };

    NetworkHelper::Response response;
    juce::var parsedBody; // void when the body is not JSON
    Outcome outcome = Outcome::unreadable;
    bool sameSession = false; // the upload session is still on exactly the id that was read
};

/** The outcome of an answer to a read of requestedId: ok only for a 2xx JSON object whose
    "measurement_id", trimmed, equals the trimmed requested id ignoring case. Plain
    function. */
StoredMeasurementRead::Outcome classifyStoredMeasurementRead (int status, const juce::var& parsedBody,
                                                             const juce::String& requestedId);
} // namespace RezovErizo::Wizard
