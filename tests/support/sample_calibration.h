#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

namespace RezovErizo::Testing
{
/** The bytes of a real calibration written by NumPy (tools/make_sample_calibration.py),
    one per gain so that bodies can differ, with padding bytes of a member no reader uses
    for a large file, its recipe header naming uuid (the script's own when empty); empty
    when Python failed. Any thread. */
inline std::string sampleCalibrationBytes (int gainDb = -3, int padding = 0, const std::string& uuid = {})
{
    static std::mutex made;
    static std::map<std::tuple<int, int, std::string>, std::string> byGain;
    const std::lock_guard<std::mutex> hold (made);
    if (const auto found = byGain.find ({ gainDb, padding, uuid }); found != byGain.end())
        return found->second;
    const auto script = juce::File (REZOVERIZO_TEST_SUPPORT_DIR).getChildFile ("../../tools/make_sample_calibration.py");
    const auto folder = juce::File::createTempFile ("calibrations");
    folder.createDirectory();
    juce::ChildProcess python;
    std::string bytes;
    juce::StringArray command { "/usr/bin/python3", script.getFullPathName(), folder.getFullPathName(), "--gain-db",
                                juce::String (gainDb), "--padding", juce::String (padding) };
    if (! uuid.empty())
        command.addArray ({ "--uuid", juce::String (uuid) });
    if (python.start (command))
    {
        const juce::File written (python.readAllProcessOutput().trim());
        juce::MemoryBlock block;
        if (python.getExitCode() == 0 && written.loadFileAsData (block))
            bytes.assign (static_cast<const char*> (block.getData()), block.getSize());
    }
    folder.deleteRecursively();
    return byGain[{ gainDb, padding, uuid }] = bytes;
}
} // namespace RezovErizo::Testing
