// Test programs that take the processor's flags and counters themselves (the gain-limit
// mark, the engine retry, the page pushes) run their processors without the periodic
// engine health poll, which would take them first.

#include "plugin/processor/rezoverizo_processor.h"

using RezovErizo::EngineHealthPoll;

namespace
{
[[maybe_unused]] const bool pollOff = [] {
    EngineHealthPoll::setEngineHealthPollAutoStart (false);
    return true;
}();
} // namespace
