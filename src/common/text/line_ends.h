#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The one rewrite of line ends for the files this system writes with CR LF.

    Every line end of the text (CR LF or a lone LF) becomes the given end, in one pass
    over the text (a lone CR is no line end and stays): the time and the memory grow with the text's length alone.
    Two chained juce::String::replace calls, which move the rest of the text at every
    match, took seconds on a file of ten thousand lines.

    Safe to call from any thread. */
juce::String withLineEnds (const juce::String& text, const char* lineEnd = "\r\n");
} // namespace RezovErizo
