#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
/** Points HOME and the XDG folder variables at a new temporary folder for the
    lifetime of the object, and restores the previous values afterwards, so that
    no test reads or writes the real user's folders. */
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
