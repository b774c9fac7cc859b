/*
 * Adapts JUCE's MIDI device listing, opening and change notifications to the MidiInputSystem
 * interface. The returned port and subscription objects own their JUCE counterparts, so destroying
 * them closes the input or ends the notifications.
 */
#include "platform/midi/alsa_midi_inputs.h"

namespace RezovErizo::Platform::Midi
{
namespace
{
class JucePort final : public MidiInputPort
{
public:
    // The input must not be null: start, stop and the destructor use it unchecked, and open tests
    // it beforehand.
    explicit JucePort (std::unique_ptr<juce::MidiInput> inputToOwn) : input (std::move (inputToOwn)) {}
    ~JucePort() override
    {
        // JUCE's destructor ends the input's thread; stopping first ends the calls.
        input->stop();
        input.reset();
    }
    void start() override { input->start(); }
    void stop() override { input->stop(); }

private:
    std::unique_ptr<juce::MidiInput> input;
};

class JuceSubscription final : public MidiListSubscription
{
public:
    explicit JuceSubscription (std::function<void()> onChange)
        : connection (juce::MidiDeviceListConnection::make (std::move (onChange)))
    {
    }

private:
    juce::MidiDeviceListConnection connection;
};
} // namespace

std::vector<MidiInputInfo> AlsaMidiInputs::availableInputs()
{
    std::vector<MidiInputInfo> list;
    for (const auto& device : juce::MidiInput::getAvailableDevices())
        list.push_back ({ device.identifier, device.name });
    return list;
}

std::unique_ptr<MidiInputPort> AlsaMidiInputs::open (const juce::String& identifier, juce::MidiInputCallback& callback)
{
    // JUCE keeps the callback's address, so the callback must outlive the port. The input comes
    // back stopped and delivers nothing until start.
    auto input = juce::MidiInput::openDevice (identifier, &callback);
    if (input == nullptr)
        return nullptr;
    return std::make_unique<JucePort> (std::move (input));
}

std::unique_ptr<MidiListSubscription> AlsaMidiInputs::subscribe (std::function<void()> onChange)
{
    return std::make_unique<JuceSubscription> (std::move (onChange));
}
} // namespace RezovErizo::Platform::Midi
