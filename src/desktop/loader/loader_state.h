#pragma once

#include <juce_core/juce_core.h>

namespace velko::vasq
{
/** The most text a saved "loaderState" may have; a longer one is not decoded. */
constexpr int maxLoaderStateTextLength = 64 * 1024 * 1024;

/** The bytes of a saved "loaderState" text from settings.json: strict Base64 of at most
    maxLength characters whose bytes are a readable value tree (what the processor's
    setStateInformation reads). Empty when it is anything else. Any thread. */
juce::MemoryBlock decodeLoaderState (const juce::String& text, int maxLength = maxLoaderStateTextLength);
} // namespace velko::vasq
