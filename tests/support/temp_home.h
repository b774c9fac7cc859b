#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
/** A child of the temporary folder that no other test process picks: the name, a random
    suffix, then the extension. (getNonexistentChildFile alone races between the test
    processes that ctest runs side by side: two of them can pick the same name.) */
inline juce::File uniqueTempChild (const juce::String& name, const juce::String& extension = {})
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory)
        .getChildFile (name + "-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()) + extension);
}

/** Points HOME and the XDG folder variables (the machine-wide XDG_CONFIG_DIRS too, at
    "etc/xdg" inside) at a new temporary folder for the
    lifetime of the object, and leaves the session bus unset (so no test reaches
    the user's Secret Service), restoring the previous values afterwards, so that
    no test reads or writes the real user's folders or secrets. */
class TempHome
{
public:
    TempHome();
    ~TempHome();

    TempHome (const TempHome&) = delete;
    TempHome& operator= (const TempHome&) = delete;

    const juce::File& home() const noexcept { return root; }

private:
    juce::File root;
    juce::StringPairArray saved;
    juce::StringArray unset;
};
} // namespace RezovErizo::Testing
