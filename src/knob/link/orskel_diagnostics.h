#pragma once

#include <functional>
#include <string>

namespace RezovErizo::Orskel
{
/** Orskel writes no log: every diagnostic line ("orskel: ...") is composed, handed here
    and dropped. Only the tests install a sink, to see the lines.

    Any thread may report; one mutex guards the sink. */
void diagnostic (const std::string& line);

using DiagnosticSink = std::function<void (const std::string& line)>;

/** Installs (or, with an empty function, removes) the sink that receives the lines. */
void setDiagnosticSinkForTests (DiagnosticSink sink);
} // namespace RezovErizo::Orskel
