#pragma once

#include <cstddef>
#include <string>

namespace RezovErizo
{
/** Text from the network (instance and host names, TXT values) made safe for a log
    line: every byte outside 0x20-0x7E, and the backslash itself, becomes \xNN, so that no
    knob can end a line early or forge one. A null text gives an empty one. */
std::string escapedForLog (const char* text);
std::string escapedForLog (const char* text, size_t length);
std::string escapedForLog (const std::string& text);
} // namespace RezovErizo
