/*
 * Builds engine-status lines and appends lines to the log file, opening the file anew on each call
 * so that no stream is kept between calls.
 */
#include "plugin/engine_mode/engine_status_log.h"

#include "platform/folders.h"

namespace RezovErizo
{
namespace
{
constexpr const char* logLineEnd = "\r\n";
constexpr size_t logBufferBytes = 16384;
} // namespace

juce::String formatEngineStatusLine (const juce::String& prefix, const juce::String& reason, const EngineCell& request,
                                     EngineKind activeKind, const EngineCellKey& key)
{
    return prefix + " engine-status reason=" + reason + " engine=" + engineKindWord (request.engine)
         + " active=" + engineKindWord (activeKind) + " device=" + request.device + " q=" + juce::String (request.q)
         + " fs=" + juce::String (key.sampleRate) + " block=" + juce::String (key.blockSize) + logLineEnd;
}

void appendEngineMissLog (const juce::File& logsFolder, const juce::String& line) noexcept
{
    // An exception leaving a noexcept function would end the process, so whatever is thrown here
    // is swallowed and the line is lost.
    try
    {
        if (! Platform::ensureFolderExists (logsFolder))
            return;

        // A FileOutputStream on an existing file starts at its end, which is what makes this an
        // append.
        juce::FileOutputStream out (logsFolder.getChildFile (engineMissLogFileName), logBufferBytes);
        if (out.openedOk())
            out.writeText (line, false, false, logLineEnd);
    }
    catch (...)
    {
    }
}
} // namespace RezovErizo
