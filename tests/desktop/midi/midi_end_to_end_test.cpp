// MIDI from a device to the hosted correction processor: the simulated inputs' sender thread
// calls the hub's receiver, the hub wakes the message thread, the engine drains it and sets the
// real processor's volume and bypass. Then the same over ALSA where the machine has a sequencer,
// with a virtual output port of this process as the device.

#include "desktop/loader/loader_host.h"
#include "desktop/midi/midi_control.h"
#include "midi_test_support.h"

#include "common/text/strict_json.h"
#include "platform/midi/alsa_midi_inputs.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::Platform::Midi::AlsaMidiInputs;
using RezovErizo::Platform::Midi::SimulatedMidiInputs;
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::runOnMessageThread;
using RezovErizo::Testing::waitUntil;
using velko::vasq::LoaderHost;
using velko::vasq::MidiControl;
using namespace velko::vasq::testing;

juce::var parse (const juce::String& text)
{
    juce::var v;
    EXPECT_TRUE (RezovErizo::parseStrictJson (text, v).wasOk()) << text;
    return v;
}

const juce::String mappings = R"("mappings": [{"target": "volume", "type": "cc7", "channel": 1, "number": 7, "softTakeover": false},
                                              {"target": "bypass", "type": "cc7", "channel": 1, "number": 8, "mode": "absolute"}])";

/** The controller's attach step: the processor, its "volume" parameter and range. */
void attach (MidiControl& control, RezovErizoProcessor* processor)
{
    control.processor = processor;
    for (auto* p : processor->getParameters())
        if (auto* r = dynamic_cast<juce::RangedAudioParameter*> (p); r != nullptr && r->getParameterID() == "volume")
        {
            control.volumeParameter = r;
            control.volumeStart = r->getNormalisableRange().start;
            control.volumeEnd = r->getNormalisableRange().end;
            control.volumeSkew = r->getNormalisableRange().skew;
        }
}

struct Hosted
{
    RezovErizo::Testing::TempHome home;
    std::unique_ptr<LoaderHost> host;
    std::unique_ptr<MidiControl> control;

    float volume()
    {
        float v = 0.0f;
        runOnMessageThread ([&] { v = control->volumeParameter->convertFrom0to1 (control->volumeParameter->getValue()); });
        return v;
    }
    bool bypassed()
    {
        bool b = false;
        runOnMessageThread ([&] { b = host->getProcessor()->getBypassParameter()->getValue() >= 0.5f; });
        return b;
    }
    void make (std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs, const juce::var& settings)
    {
        runOnMessageThread ([&] {
            host = std::make_unique<LoaderHost>();
            host->create ({}, false);
            control = std::make_unique<MidiControl> (MidiControl::Callbacks {}, inputs);
            attach (*control, host->getProcessor());
            control->start (settings);
        });
    }
    ~Hosted()
    {
        runOnMessageThread ([&] {
            control.reset(); // its inputs close before the loader goes
            host.reset();
        });
        flushMessages();
    }
};

TEST (MidiEndToEnd, ASimulatedControllerDrivesTheHostedProcessorsVolumeAndBypass)
{
    resetLog();
    auto inputs = std::make_shared<SimulatedMidiInputs>();
    inputs->plug ("sim:1", "Desk");
    Hosted hosted;
    hosted.make (inputs, parse ("{" + mappings + "}"));
    ASSERT_EQ (inputs->openPorts ("sim:1"), 1);
    ASSERT_NE (hosted.control->volumeParameter, nullptr);

    // The processor starts with its gain limit on: the fader's top is unity gain.
    inputs->send ("sim:1", { 0xB0, 7, 127 });
    EXPECT_TRUE (waitUntil ([&] { return std::abs (hosted.volume() - 1.0f) < 1e-4f; })) << hosted.volume();
    inputs->send ("sim:1", { 0xB0, 7, 0 });
    EXPECT_TRUE (waitUntil ([&] { return std::abs (hosted.volume() - hosted.control->volumeStart) < 1e-6f; })) << hosted.volume();

    inputs->send ("sim:1", { 0xB0, 8, 100 });
    EXPECT_TRUE (waitUntil ([&] { return hosted.bypassed(); }));
    inputs->send ("sim:1", { 0xB0, 8, 10 });
    EXPECT_TRUE (waitUntil ([&] { return ! hosted.bypassed(); }));

    // Unplugged, the port closes; messages sent meanwhile are lost with it.
    inputs->unplug ("sim:1");
    EXPECT_TRUE (waitUntil ([&] { return inputs->openPorts ("sim:1") == 0; }));
    EXPECT_TRUE (waitUntil ([&] { return midiLines().contains ("device missing: Desk"); }));
}

TEST (MidiEndToEnd, AnAlsaVirtualPortDrivesTheHostedProcessor)
{
    if (! juce::File ("/dev/snd/seq").exists())
        GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq) on this machine";
    resetLog();
    std::unique_ptr<juce::MidiOutput> port;
    runOnMessageThread ([&] { port = juce::MidiOutput::createNewDevice ("Rezoverizo test knob"); });
    ASSERT_NE (port, nullptr);
    {
        Hosted hosted;
        hosted.make (std::make_shared<AlsaMidiInputs>(), parse ("{" + mappings + "}"));
        ASSERT_TRUE (waitUntil ([&] {
            for (const auto& l : midiLines())
                if (l.startsWith ("device opened: Rezoverizo test knob"))
                    return true;
            return false;
        }));
        EXPECT_TRUE (waitUntil ([&] {
            port->sendMessageNow (juce::MidiMessage::controllerEvent (1, 8, 127));
            return hosted.bypassed();
        }));
    }
    runOnMessageThread ([&] { port.reset(); });
}
} // namespace
