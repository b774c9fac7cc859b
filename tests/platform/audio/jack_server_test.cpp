#include "platform/audio/alsa_property_service.h"
#include "platform/audio/jack_server.h"
#include "support/jack_test_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <cstring>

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

namespace
{
std::vector<std::uint8_t> readProperty (AudioPropertyService& service, AudioObjectId object,
                                        const PropertyAddress& address, PropertyStatus& status)
{
    std::uint32_t size = 0;
    status = service.getPropertyDataSize (object, address, 0, nullptr, size);
    if (status != Status::ok)
        return {};
    std::vector<std::uint8_t> data (size);
    status = service.getPropertyData (object, address, 0, nullptr, size, data.data());
    data.resize (size);
    return data;
}

template <typename T>
T readAs (AudioPropertyService& service, AudioObjectId object, const PropertyAddress& address)
{
    PropertyStatus status = Status::ok;
    const auto bytes = readProperty (service, object, address, status);
    T value {};
    EXPECT_EQ (status, Status::ok) << "selector " << std::uint32_t (address.selector);
    if (bytes.size() == sizeof (T))
        std::memcpy (&value, bytes.data(), sizeof (T));
    return value;
}

std::vector<AudioObjectId> listedDevices (AudioPropertyService& service)
{
    PropertyStatus status = Status::ok;
    const auto bytes = readProperty (service, systemObject, { Selector::devices }, status);
    std::vector<AudioObjectId> ids (bytes.size() / sizeof (AudioObjectId));
    if (! ids.empty())
        std::memcpy (ids.data(), bytes.data(), ids.size() * sizeof (AudioObjectId));
    return ids;
}

std::string textOf (AudioPropertyService& service, AudioObjectId object, Selector selector)
{
    PropertyStatus status = Status::ok;
    const auto bytes = readProperty (service, object, { selector }, status);
    return std::string (bytes.begin(), std::find (bytes.begin(), bytes.end(), std::uint8_t (0)));
}

/** Asks the server for another period, as any of its clients may. */
bool setServerPeriod (const std::string& serverName, jack_nframes_t frames)
{
    jack_status_t status {};
    auto* client = jack_client_open ("rezoverizo-period", jack_options_t (JackNoStartServer | JackServerName),
                                     &status, serverName.c_str());
    if (client == nullptr)
        return false;
    const bool done = jack_set_buffer_size (client, frames) == 0;
    jack_client_close (client);
    return done;
}
} // namespace

TEST (JackServerWatch, KeepsTheServersRateAndPeriodCurrentAndNamesThePhysicalClient)
{
    RezovErizo::Testing::JackTestServer server;
    ASSERT_TRUE (server.answered());
    JackServerWatch watch (server.name());
    std::optional<JackServerWatch::Facts> facts;
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return (facts = watch.facts (true)).has_value(); }));
    EXPECT_EQ (facts->server.sampleRate, 48000.0);
    EXPECT_EQ (facts->server.periodFrames, 256);
    EXPECT_EQ (facts->server.capturePorts, 2);
    EXPECT_EQ (facts->server.playbackPorts, 2);
    EXPECT_EQ (facts->systemClient, "system");

    ASSERT_TRUE (setServerPeriod (server.name(), 512));
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        facts = watch.facts (false);
        return facts && facts->server.periodFrames == 512;
    }));
}

TEST (JackServerWatch, AnsweredByThePropertyServiceAsOneDeviceUntilTheServerStops)
{
    auto server = std::make_unique<RezovErizo::Testing::JackTestServer>();
    ASSERT_TRUE (server->answered());
    const auto serverName = server->name();
    auto watch = std::make_unique<JackServerWatch> (serverName);
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return watch->facts (true).has_value(); }));
    // No sound cards: the JACK device is the only one.
    AlsaPropertyService service ("/nonexistent/proc/asound", "/nonexistent/usb", nullptr, std::move (watch));

    auto ids = listedDevices (service);
    ASSERT_EQ (ids.size(), 1u);
    const auto id = ids[0];
    EXPECT_EQ (textOf (service, id, Selector::name), "system");
    EXPECT_EQ (textOf (service, id, Selector::deviceUid), "jack:system");
    EXPECT_EQ (readAs<std::uint32_t> (service, id, { Selector::transportType }), Transport::builtIn);
    for (const auto scope : { Scope::input, Scope::output })
    {
        EXPECT_EQ (readAs<double> (service, id, { Selector::nominalSampleRate, scope }), 48000.0);
        EXPECT_EQ (readAs<std::uint32_t> (service, id, { Selector::streamConfiguration, scope }), 2u);
        PropertyStatus status = Status::ok;
        const auto range = readProperty (service, id, { Selector::bufferFrameSizeRange, scope }, status);
        ASSERT_EQ (status, Status::ok);
        ASSERT_EQ (range.size(), 2 * sizeof (double));
        double bounds[2] {};
        std::memcpy (bounds, range.data(), sizeof (bounds));
        EXPECT_EQ (bounds[0], 256.0);
        EXPECT_EQ (bounds[1], 256.0);
        readProperty (service, id, { Selector::latency, scope }, status);
        EXPECT_EQ (status, Status::ok);
    }
    // The capture volume belongs to sound cards' mixers; the JACK device has none.
    PropertyStatus status = Status::ok;
    readProperty (service, id, { Selector::volumeScalar, Scope::input, 1 }, status);
    EXPECT_EQ (status, Status::unknownProperty);

    ASSERT_TRUE (setServerPeriod (serverName, 1024));
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        const auto range = readProperty (service, id, { Selector::bufferFrameSizeRange, Scope::output }, status);
        double low = 0;
        if (range.size() >= sizeof (double))
            std::memcpy (&low, range.data(), sizeof (low));
        return low == 1024.0;
    }));

    // The poll notices the server is gone: the list empties and the object is no longer valid.
    server.reset();
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] { service.refresh(); return listedDevices (service).empty(); }));
    readProperty (service, id, { Selector::name }, status);
    EXPECT_EQ (status, Status::badObject);
}
