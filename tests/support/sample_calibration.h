#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace RezovErizo::Testing
{
/** The bytes of a real calibration written by NumPy (tools/make_sample_calibration.py),
    one per gain so that bodies can differ, with padding bytes of a member no reader uses
    for a large file; empty when Python failed. Any thread. */
inline std::string sampleCalibrationBytes (int gainDb = -3, int padding = 0)
{
    static std::mutex made;
    static std::map<std::pair<int, int>, std::string> byGain;
    const std::lock_guard<std::mutex> hold (made);
    if (const auto found = byGain.find ({ gainDb, padding }); found != byGain.end())
        return found->second;
    const auto script = juce::File (REZOVERIZO_TEST_SUPPORT_DIR).getChildFile ("../../tools/make_sample_calibration.py");
    const auto folder = juce::File::createTempFile ("calibrations");
    folder.createDirectory();
    juce::ChildProcess python;
    std::string bytes;
    if (python.start (juce::StringArray { "/usr/bin/python3", script.getFullPathName(), folder.getFullPathName(), "--gain-db",
                                          juce::String (gainDb), "--padding", juce::String (padding) }))
    {
        const juce::File written (python.readAllProcessOutput().trim());
        juce::MemoryBlock block;
        if (python.getExitCode() == 0 && written.loadFileAsData (block))
            bytes.assign (static_cast<const char*> (block.getData()), block.getSize());
    }
    folder.deleteRecursively();
    return byGain[{ gainDb, padding }] = bytes;
}
} // namespace RezovErizo::Testing
