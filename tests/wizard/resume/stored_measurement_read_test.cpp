// How an answer to a read of the stored measurement is classified.

#include "wizard/resume/stored_measurement_read.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Wizard;
using Outcome = StoredMeasurementRead::Outcome;

// Status is weighed before the body: 503 is noResponse although its body names the right
// measurement, while 500 is unreadable. A 404 means gone when it comes with a JSON object, and is
// unreadable with an empty body.
TEST (StoredMeasurementRead, AnswersAreClassifiedByStatusBodyAndTheMeasurementTheyName)
{
    // For a 200, the ids are compared trimmed and without regard to case, so " ABC " matches "abc
    // ". Two blank ids are no match: "" against "  " is unreadable.
    const struct
    {
        const char* name;
        int status;
        const char* body;
        const char* requested;
        Outcome outcome;
    } cases[] {
        { "the same id, other case and spaces", 200, R"({"measurement_id": " ABC "})", "abc ", Outcome::ok },
        { "another measurement", 200, R"({"measurement_id": "abd"})", "abc", Outcome::unreadable },
        { "no id asked for", 200, R"({"measurement_id": ""})", "  ", Outcome::unreadable },
        { "an array body", 200, R"([{"measurement_id": "abc"}])", "abc", Outcome::unreadable },
        { "not JSON", 204, "", "abc", Outcome::unreadable },
        { "404 as JSON", 404, R"({"detail": "Measurement not found"})", "abc", Outcome::gone },
        { "404 as text", 404, "", "abc", Outcome::unreadable },
        { "no connection", 0, "", "abc", Outcome::noResponse },
        { "gateway", 503, R"({"measurement_id": "abc"})", "abc", Outcome::noResponse },
        { "edge gateway", 522, "", "abc", Outcome::noResponse },
        { "server error", 500, "", "abc", Outcome::unreadable },
        { "unauthorised", 401, "", "abc", Outcome::signInRequired },
        { "forbidden", 403, "", "abc", Outcome::signInRequired },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // An empty body parses to a void var, so those cases are decided without any JSON to look
        // at.
        EXPECT_EQ (classifyStoredMeasurementRead (c.status, juce::JSON::parse (juce::String (c.body)), c.requested), c.outcome);
    }
}
