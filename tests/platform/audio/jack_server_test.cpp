#include "platform/audio/jack_server.h"
#include "support/jack_test_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Platform::Audio;

namespace
{
/** The server's facts, asked again while a client is refused (see JackTestServer). */
std::optional<JackServerFacts> factsOf (const std::string& name)
{
    std::optional<JackServerFacts> facts;
    RezovErizo::Testing::waitUntil ([&] { return (facts = queryJackServer (name)).has_value(); });
    return facts;
}
} // namespace

TEST (JackServer, ReportsTheRateThePeriodAndTheSystemPortsOfARunningServer)
{
    RezovErizo::Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.name();
    // Asked twice: the facts are the server's, not the first client's.
    for (int round = 0; round < 2; ++round)
    {
        const auto facts = factsOf (server.name());
        ASSERT_TRUE (facts.has_value());
        EXPECT_EQ (facts->sampleRate, 48000.0);
        EXPECT_EQ (facts->periodFrames, 256);
        EXPECT_EQ (facts->capturePorts, 2);
        EXPECT_EQ (facts->playbackPorts, 2);
    }
}

TEST (JackServer, DriverOptionsArePassedOnAndAStoppedServerIsNotAsked)
{
    std::string name;
    {
        RezovErizo::Testing::JackTestServer server ({ "-C", "4", "-P", "6" });
        ASSERT_TRUE (server.answered());
        name = server.name();
        const auto facts = factsOf (name);
        ASSERT_TRUE (facts.has_value());
        EXPECT_EQ (facts->capturePorts, 4);
        EXPECT_EQ (facts->playbackPorts, 6);
    }
    EXPECT_FALSE (queryJackServer (name).has_value());
}
