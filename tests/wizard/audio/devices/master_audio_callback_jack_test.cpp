// The master audio callback run by JUCE's JACK type on a JACK server of the test's own: the
// stream positions it gives the measurement processor follow the server's period from 0,
// with no block lost or repeated; and the loopback engine it taps finds a cable from the
// client's own output to its own input one period late.

#include "position_recorder.h"

#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/clock/loopback_controller.h"

#include "platform/audio/device_type_factory.h"
#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{
using namespace RezovErizo;
using Wizard::WizardAudioCallback;

/** The server's "system" device as JUCE's JACK type opens it (2 x 2 at 48000 Hz, 256-frame blocks),
    started with the callback; stopped and closed when it goes. Message-thread work is handed there. */
class SystemDevice
{
public:
    explicit SystemDevice (juce::AudioIODeviceCallback& callback)
    {
        Testing::runOnMessageThread ([&] { type = Platform::Audio::makePreferredDeviceType(); });
        if (type == nullptr)
            return;
        EXPECT_TRUE (Testing::waitForJackSystemDevice (*type));
        Testing::runOnMessageThread ([&] {
            device.reset (type->createDevice ("system", "system"));
            if (device != nullptr && device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), 48000, 256).isEmpty())
                device->start (&callback);
            else
                device.reset();
        });
    }

    ~SystemDevice()
    {
        Testing::runOnMessageThread ([&] {
            if (device != nullptr)
            {
                device->stop();
                device->close();
            }
            device.reset();
            type.reset();
        });
    }

    bool isRunning() const { return device != nullptr; }

private:
    std::unique_ptr<Platform::Audio::IdentifiedDeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
};

TEST (MasterCallbackOnJack, GivesThePositionsZeroThenEveryPeriodOfTheServer)
{
    Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    WizardAudioCallback master (nullptr);
    Testing::PositionRecorder processor;
    master.setMeasurementProcessor (&processor);
    master.setMode (WizardAudioCallback::Measurement);
    {
        SystemDevice device (master);
        ASSERT_TRUE (device.isRunning());
        EXPECT_TRUE (Testing::waitUntil ([&] { return master.callbackCount() >= 8; }));
    }
    ::unsetenv ("JACK_DEFAULT_SERVER");

    const auto positions = processor.positions (true);
    ASSERT_GE (positions.size(), 8u);
    for (std::size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ (positions[i], static_cast<std::int64_t> (i) * 256) << "block " << i;
    EXPECT_EQ (master.startCount(), 1);
}

/** The JACK ports of clients other than "system", from jack_lsp. */
juce::StringArray clientPorts()
{
    juce::ChildProcess lsp;
    juce::StringArray ports;
    if (lsp.start ("jack_lsp"))
        for (const auto& line : juce::StringArray::fromLines (lsp.readAllProcessOutput()))
            if (line.isNotEmpty() && ! line.startsWith ("system:"))
                ports.add (line.trim());
    return ports;
}

bool jackConnect (const juce::String& from, const juce::String& to)
{
    juce::ChildProcess connect;
    if (! connect.start (juce::StringArray { "jack_connect", from, to }))
        return false;
    connect.readAllProcessOutput();
    return connect.waitForProcessToFinish (30000) && connect.getExitCode() == 0;
}

TEST (MasterCallbackOnJack, ALoopbackCableFromTheClientsOutputToItsInputReturnsOnePeriodLate)
{
    Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    WizardAudioCallback master (nullptr);
    Wizard::LoopbackController engine;
    ASSERT_TRUE (engine.prepareForRate (48000));
    engine.setChannels (0, 0);
    engine.setLevel (-3);
    engine.setEnabled (true);
    master.setLoopbackController (&engine);

    SystemDevice device (master);
    ASSERT_TRUE (device.isRunning());
    EXPECT_TRUE (Testing::waitUntil ([&] { return master.callbackCount() >= 8; }));

    // The cable: the client's first output port into its own first input port.
    juce::StringArray ports;
    EXPECT_TRUE (Testing::waitUntil ([&] {
        ports = clientPorts();
        return ports.size() >= 4;
    }, 30000));
    juce::String outputPort, inputPort;
    for (const auto& port : ports)
    {
        const auto shortName = port.fromLastOccurrenceOf (":", false, false).toLowerCase();
        if (outputPort.isEmpty() && shortName.contains ("out"))
            outputPort = port;
        if (inputPort.isEmpty() && shortName.contains ("in"))
            inputPort = port;
    }
    ASSERT_TRUE (outputPort.isNotEmpty() && inputPort.isNotEmpty()) << ports.joinIntoString (", ");
    ASSERT_TRUE (jackConnect (outputPort, inputPort)) << outputPort << " -> " << inputPort;

    // A wide ping (no latency known yet) from the master's current position.
    EXPECT_TRUE (Testing::waitUntil ([&] { return master.callbackCount() >= 40; }));
    std::int64_t armedAt = -1;
    Testing::runOnMessageThread ([&] { armedAt = engine.armPing (master.streamPosition()); });
    ASSERT_GE (armedAt, 0);
    EXPECT_TRUE (Testing::waitUntil ([&] { return engine.isPingWindowComplete(); }, 60000));
    double latency = 0.0, score = 0.0;
    bool found = false;
    Testing::runOnMessageThread ([&] { found = engine.consumeDetection (latency, score); });
    EXPECT_TRUE (found);
    EXPECT_NEAR (latency, 256.0, 0.01);
    EXPECT_GE (score, 0.99);

    master.setLoopbackController (nullptr);
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
