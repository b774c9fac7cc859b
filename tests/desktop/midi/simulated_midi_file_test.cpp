// The simulated MIDI file that REZOVERIZO_SIMULATED_MIDI names: its devices, failing opens and
// greetings, the refusals of a broken file, and the process's inputs once it is installed.

#include "platform/midi/midi_input_system.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{
using namespace RezovErizo::Platform::Midi;

// Messages may arrive on a different thread from the one that checks them, so both sides take the
// lock, and messages() hands out a copy.
struct Collector final : juce::MidiInputCallback
{
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Gives lower-case bytes separated by spaces, which is why "B0 07 7F" in the file is
        // expected back as "b0 07 7f".
        got.add (juce::String::toHexString (m.getRawData(), m.getRawDataSize()));
    }
    juce::StringArray messages()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return got;
    }
    std::mutex lock;
    juce::StringArray got;
};

TEST (SimulatedMidiFile, ItsDevicesOpenFailAndGreetAsWritten)
{
    const auto file = juce::File::createTempFile (".json");
    file.replaceWithText (R"({"devices": [{"id": "k1", "name": "Knobs", "greeting": ["B0 07 7F", "90 3C 40"]},
                                          {"id": "b1", "name": "Busy", "failOpen": true}]})");
    ::setenv (simulatedMidiSetting, file.getFullPathName().toRawUTF8(), 1);
    juce::String error;
    ASSERT_TRUE (installSimulatedMidiFromEnvironment (error)) << error;
    ::unsetenv (simulatedMidiSetting);
    // The setting is read during the install, so the devices stay in place after it has been
    // cleared.
    auto inputs = processMidiInputs();
    const auto listed = inputs->availableInputs();
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].identifier, "k1");
    EXPECT_EQ (listed[1].name, "Busy");

    Collector collector;
    // "b1" is listed above and still opens as null because of failOpen, while "nope" is not listed
    // at all. The caller sees the same null for both.
    EXPECT_EQ (inputs->open ("b1", collector), nullptr);
    EXPECT_EQ (inputs->open ("nope", collector), nullptr);
    auto port = inputs->open ("k1", collector);
    ASSERT_NE (port, nullptr);
    port->start();
    // The greeting is polled for because start() may return before it has been delivered.
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] { return collector.messages().size() == 2; }));
    EXPECT_EQ (collector.messages().joinIntoString (","), "b0 07 7f,90 3c 40");
    // The port goes first, while the inputs it came from and the collector it calls are both still
    // there.
    port.reset();
    installMidiInputSystem (nullptr);
    file.deleteFile();
}

TEST (SimulatedMidiFile, ABrokenFileIsRefusedWithTheSettingsName)
{
    struct Case
    {
        const char* text;
        const char* says;
    };
    // For the unfinished JSON only the setting's name is checked, so the parser's own wording may
    // change. The other rows check the wording of the structural refusals.
    const Case cases[] = {
        { "{", "REZOVERIZO_SIMULATED_MIDI: " },
        { R"({"inputs": []})", "needs a \"devices\" list" },
        { R"({"devices": [{"id": "x"}]})", "every device needs a text \"id\" and \"name\"" },
    };
    for (const auto& c : cases)
    {
        const auto file = juce::File::createTempFile (".json");
        file.replaceWithText (c.text);
        juce::String error;
        EXPECT_EQ (readSimulatedMidiFile (file, error), nullptr) << c.text;
        EXPECT_TRUE (error.contains (c.says)) << error;
        file.deleteFile();
    }
    juce::String error;
    EXPECT_EQ (readSimulatedMidiFile (juce::File ("/nonexistent/midi.json"), error), nullptr);
    EXPECT_TRUE (error.startsWith ("REZOVERIZO_SIMULATED_MIDI: cannot read /nonexistent/midi.json")) << error;
    ::unsetenv (simulatedMidiSetting);
    // Without the setting the install returns false with an empty text, which is how a caller
    // tells "not asked for" from "failed". The error still holds the previous refusal here, so the
    // call has to clear it.
    EXPECT_FALSE (installSimulatedMidiFromEnvironment (error));
    EXPECT_TRUE (error.isEmpty());
}

TEST (SimulatedMidiFile, NoCallbackRunsAfterAPortStops)
{
    SimulatedMidiInputs inputs;
    inputs.plug ("a", "A");
    // Stays inside the callback until told to leave, which guarantees that stop() is called while
    // a message is being handled.
    struct Slow final : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override
        {
            inside = true;
            while (! stopRequested.load())
                std::this_thread::yield();
            // A stop that did not wait would see the call still inside.
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            ++calls;
            inside = false;
        }
        std::atomic<bool> inside { false }, stopRequested { false };
        std::atomic<int> calls { 0 };
    } slow;
    auto port = inputs.open ("a", slow);
    port->start();
    inputs.send ("a", { 0xB0, 1, 1 });
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return slow.inside.load(); }));
    // Must come before stop(): the callback spins until it sees this flag, so a stop that waits
    // for it would otherwise never return.
    slow.stopRequested = true;
    port->stop(); // waits for the call in flight
    EXPECT_FALSE (slow.inside.load());
    inputs.send ("a", { 0xB0, 1, 2 });
    // Without this wait, a count of 1 could merely mean that the second message had not been
    // handled yet.
    inputs.waitUntilSent();
    EXPECT_EQ (slow.calls.load(), 1);
}
} // namespace
