// The master audio callback run by JUCE's JACK type on a JACK server of the test's own: the
// stream positions it gives the measurement processor follow the server's period from 0,
// with no block lost or repeated.

#include "position_recorder.h"

#include "wizard/audio/devices/master_audio_callback.h"

#include "platform/audio/device_type_factory.h"
#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace RezovErizo;
using Wizard::WizardAudioCallback;

TEST (MasterCallbackOnJack, GivesThePositionsZeroThenEveryPeriodOfTheServer)
{
    Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.name();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    WizardAudioCallback master (nullptr);
    Testing::PositionRecorder processor;
    master.setMeasurementProcessor (&processor);
    master.setMode (WizardAudioCallback::Measurement);
    std::unique_ptr<Platform::Audio::IdentifiedDeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
    Testing::runOnMessageThread ([&] { type = Platform::Audio::makePreferredDeviceType(); });
    ASSERT_NE (type, nullptr);
    EXPECT_TRUE (Testing::waitForJackSystemDevice (*type));
    Testing::runOnMessageThread ([&] {
        device.reset (type->createDevice ("system", "system"));
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), 48000, 256), juce::String());
        device->start (&master);
    });
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (Testing::waitUntil ([&] { return master.callbackCount() >= 8; }));
    Testing::runOnMessageThread ([&] {
        device->stop();
        device->close();
        device.reset();
        type.reset();
    });
    ::unsetenv ("JACK_DEFAULT_SERVER");

    const auto positions = processor.positions (true);
    ASSERT_GE (positions.size(), 8u);
    for (std::size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ (positions[i], static_cast<std::int64_t> (i) * 256) << "block " << i;
    EXPECT_EQ (master.startCount(), 1);
}
} // namespace
