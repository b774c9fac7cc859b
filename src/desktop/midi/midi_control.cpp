#include "desktop/midi/midi_control.h"

#include "desktop/shell/host_log.h"

namespace velko::vasq
{
namespace midi
{
const juce::StringArray& buildTargetTable()
{
    static const juce::StringArray table = [] {
        juce::StringArray t { "volume", "bypass", "dim", "mute" };
        for (int i = 1; i <= 16; ++i)
            t.add ("snapshot." + juce::String (i));
        return t;
    }();
    return table;
}

std::optional<int> findTarget (const juce::String& id)
{
    const auto index = buildTargetTable().indexOf (id);
    return index >= 0 ? std::optional<int> (index) : std::nullopt;
}
} // namespace midi

void MidiControl::start (const juce::var& midiSettings)
{
    ++startCalls;
    running = true;
    settingsVar = midiSettings.isObject() ? midiSettings : juce::var (new juce::DynamicObject());
    lastStoredText = juce::JSON::toString (settingsVar, true);
    const auto mappings = settingsVar.getProperty ("mappings", {});
    HostLog::log ("midi", "start: " + juce::String (mappings.isArray() ? mappings.size() : 0) + " mapping(s)");
}

void MidiControl::stop()
{
    ++stopCalls;
    running = false;
}

juce::var MidiControl::stateVar() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("running", running);
    o->setProperty ("selfTest", selfTest);
    o->setProperty ("lastTouched", lastTouched >= 0 ? juce::var (midi::buildTargetTable()[lastTouched]) : juce::var());
    return juce::var (o);
}

void MidiControl::persistIfChanged (const juce::var& midiObject)
{
    const auto text = juce::JSON::toString (midiObject, true);
    if (text == lastStoredText)
        return;
    lastStoredText = text;
    settingsVar = midiObject;
    if (persist)
        persist (midiObject);
}

void MidiControl::handleAsyncUpdate()
{
    ++refreshes;
    if (onChange)
        onChange();
}
} // namespace velko::vasq
