/*
 * Builds the knob block of the page state as a tree of fixed values, with the pairing block nested
 * in it; only the system name depends on the build.
 */
#include "plugin/ui/knob_page_state.h"

namespace RezovErizo
{
const juce::String& knobOsName()
{
    // Initialised by the first call, which C++ guarantees to happen once even with concurrent
    // callers; later calls return the same string.
    static const juce::String name {
#if JUCE_MAC
        "macos"
#elif JUCE_WINDOWS
        "windows"
#else
        "linux"
#endif
    };
    return name;
}

juce::var buildKnobUiState()
{
    juce::DynamicObject::Ptr pairing { new juce::DynamicObject() };
    pairing->setProperty ("state", "idle");
    pairing->setProperty ("message", juce::String());
    pairing->setProperty ("mark", juce::String());
    pairing->setProperty ("dots", false);
    pairing->setProperty ("keepCode", false);
    pairing->setProperty ("cancel", false);
    pairing->setProperty ("open", false);
    pairing->setProperty ("btTrigger", true);

    juce::DynamicObject::Ptr knob { new juce::DynamicObject() };
    knob->setProperty ("helperStartOffer", false);
    knob->setProperty ("helperStartEnabled", false);
    knob->setProperty ("status", "Velko helper not running");
    knob->setProperty ("kind", "none");
    knob->setProperty ("firmware", juce::String());
    knob->setProperty ("firmwareState", 0);
    knob->setProperty ("firmwarePercent", 0);
    knob->setProperty ("registered", false);
    knob->setProperty ("target", false);
    knob->setProperty ("followed", false);
    knob->setProperty ("pairOffer", juce::String());
    knob->setProperty ("pairOfferShort", juce::String());
    knob->setProperty ("canPairRadio", false);
    // The var takes its own reference to the counted object, so the pairing block lives on inside
    // the knob block after the local pointer goes.
    knob->setProperty ("pairing", juce::var (pairing.get()));
    knob->setProperty ("os", knobOsName());
    return juce::var (knob.get());
}
} // namespace RezovErizo
