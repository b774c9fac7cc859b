#include "platform/system_log.h"

#include <syslog.h>

namespace RezovErizo::Platform
{
void writeSystemLog (const std::string& line)
{
    // Without openlog, syslog tags the line with the program's name and opens the connection lazily.
    syslog (LOG_USER | LOG_NOTICE, "%s", line.c_str());
}
} // namespace RezovErizo::Platform
