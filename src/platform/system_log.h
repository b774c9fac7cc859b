#pragma once

#include <string>

namespace RezovErizo::Platform
{
/** Writes one line to the system log (syslog, notice level, tagged with the program's name). Any thread;
    never fails towards the caller. */
void writeSystemLog (const std::string& line);
} // namespace RezovErizo::Platform
