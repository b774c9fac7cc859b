#include "platform/audio/alsa_property_service.h"
#include "platform/audio/jack_server.h"
#include "support/helper_process.h"
#include "support/jack_test_server.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <cstring>
#include <thread>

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
    ASSERT_TRUE (server.answered()) << server.failure();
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
        ASSERT_TRUE (server.answered()) << server.failure();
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
    ASSERT_TRUE (server.answered()) << server.failure();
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
    ASSERT_TRUE (server->answered()) << server->failure();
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

namespace
{
/** A folder put first on PATH with a stand-in "jackd": while the process whose id is in
    its "busy" file lives, every start refuses as jackd does on a machine whose registry of
    servers is full (or with the words of its "words" file); later starts run the real
    server. Each start writes "refused" or "ran" into "starts". Run with "--busy" it waits on its input, a
    process named jackd standing for another program's server. */
struct FakeJackd
{
    juce::File folder = RezovErizo::Testing::uniqueTempChild ("fake-jackd");
    juce::String savedPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});

    explicit FakeJackd (const juce::String& refusal)
    {
        folder.createDirectory();
        folder.getChildFile ("words").replaceWithText (refusal, false, false, "\n");
        const auto script = folder.getChildFile ("jackd");
        script.replaceWithText ("#!/bin/sh\n"
                                "here=$(dirname \"$0\")\n"
                                "[ \"$1\" = --busy ] && { echo $$ > \"$here/busy\"; read line; exit 0; }\n"
                                "if [ -s \"$here/busy\" ] && kill -0 \"$(cat \"$here/busy\")\" 2> /dev/null; then\n"
                                "  echo refused >> \"$here/starts\"\n"
                                "  cat \"$here/words\" >&2\n"
                                "  exit 1\n"
                                "fi\n"
                                "echo ran >> \"$here/starts\"\n"
                                "exec /usr/bin/jackd \"$@\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);
        ::setenv ("PATH", (folder.getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
    }
    ~FakeJackd()
    {
        ::setenv ("PATH", savedPath.toRawUTF8(), 1);
        folder.deleteRecursively();
    }
    /** "refused" or "ran" for each start, in order. */
    juce::StringArray starts() const
    {
        const auto lines = folder.getChildFile ("starts").loadFileAsString().trim();
        return lines.isEmpty() ? juce::StringArray() : juce::StringArray::fromLines (lines);
    }
};
} // namespace

TEST (JackTestServer, AFullMachineIsNamedAndTheServerStartsOnceAnotherServerEnds)
{
    const struct
    {
        const char* what;
        const char* refusal;
        bool waitsForASlot;
    } cases[] = {
        { "a full registry", "Too many servers already active\nFailed to open server\n", true },
        { "another refusal", "Cannot lock down 82278944 byte memory area (Cannot allocate memory)\nFailed to open server\n", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        FakeJackd fake (c.refusal);
        RezovErizo::Testing::HelperProcess busy (fake.folder.getChildFile ("jackd").getFullPathName(), { "--busy" });
        ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return fake.folder.getChildFile ("busy").existsAsFile(); }));

        std::unique_ptr<RezovErizo::Testing::JackTestServer> server;
        std::thread starting ([&] { server = std::make_unique<RezovErizo::Testing::JackTestServer>(); });
        // The fixture first waits for the machine-wide lock, which other JACK tests may hold.
        if (! RezovErizo::Testing::waitUntil ([&] { return fake.starts().size() >= 1; }, 900000))
        {
            busy.killHard();
            starting.join();
            FAIL() << "the stand-in jackd was never started";
        }
        if (c.waitsForASlot)
        {
            // The fixture waits for a server of the machine to end: this one does now.
            busy.killHard();
            starting.join();
            EXPECT_TRUE (server->answered()) << server->failure();
            // Started again after a server of the machine ended (ours, or one of another
            // program that ended first), and run once the slot was free.
            const auto starts = fake.starts();
            ASSERT_GE (starts.size(), 2) << starts.joinIntoString (" ");
            EXPECT_EQ (starts.indexOf ("ran"), starts.size() - 1) << starts.joinIntoString (" ");
        }
        else
        {
            starting.join();
            EXPECT_FALSE (server->answered());
            EXPECT_EQ (fake.starts(), juce::StringArray ("refused")) << "not started again";
            EXPECT_NE (server->failure().find ("jackd said: Cannot lock down 82278944 byte memory area"), std::string::npos)
                << server->failure();
        }
        server.reset();
    }
}
