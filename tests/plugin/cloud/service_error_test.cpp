// Reading a failed service answer into the code and text the page shows.

#include "plugin/cloud/service_error.h"

#include <gtest/gtest.h>

namespace RezovErizo
{
namespace
{
TEST (ServiceErrorTest, ReadsTheServicesOwnErrorElseFallsBackByStatus)
{
    struct Case
    {
        const char* body;
        int status;
        const char* code;
        const char* message;
    };
    // An error field that can be used wins over detail. Text or a number there becomes the
    // message, so 42 gives "42", while an array counts as nothing. Code and message fall back
    // separately: an error with only a message and status 403 gives http_403 with that message.
    // Status 0 means that no answer came and gives the network code, unless the body still names
    // an error.
    const Case cases[] {
        { R"({"error": {"code": "c", "message": "m"}})", 400, "c", "m" },
        { R"({"error": {"code": "quota_full"}})", 409, "quota_full", "Request failed (error 409)" },
        { R"({"error": {"message": "m"}})", 403, "http_403", "m" },
        { R"({"detail": "d"})", 500, "http_500", "d" },
        { R"({"detail": {"code": "dc", "message": "dm"}})", 422, "dc", "dm" },
        { R"({"error": "plain", "detail": "ignored"})", 400, "http_400", "plain" },
        { R"({"error": 42})", 400, "http_400", "42" },
        { R"({"error": ["x"]})", 500, "http_500", "Request failed (error 500)" },
        { "not json", 500, "http_500", "Request failed (error 500)" },
        { "[1, 2]", 502, "http_502", "Request failed (error 502)" },
        { "", 404, "http_404", "Request failed (error 404)" },
        { "", 0, "network", "Couldn't reach the server. Check your connection and try again." },
        { R"({"error": {"code": "c", "message": "m"}})", 0, "c", "m" },
    };
    for (const auto& c : cases)
    {
        const auto error = parseServiceError (c.body, c.status);
        // Body and status are both printed, because some bodies appear in two rows with different
        // statuses.
        EXPECT_EQ (error.code, c.code) << c.body << " " << c.status;
        EXPECT_EQ (error.message, c.message) << c.body << " " << c.status;
    }
}
} // namespace
} // namespace RezovErizo
