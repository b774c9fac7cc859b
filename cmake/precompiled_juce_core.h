// The header precompiled in each target when REZOVERIZO_PRECOMPILE_JUCE is on
// (cmake/RezovErizoTargets.cmake): JUCE's core module, for the targets that see JUCE's
// include folders; nothing for the others.
#pragma once
#if __has_include(<juce_core/juce_core.h>)
#include <juce_core/juce_core.h>
#endif
