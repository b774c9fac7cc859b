#pragma once

#include "npz_test_archive.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
/** A file written by make_calibration_fixtures.py (the CalibrationFixtures test). */
inline juce::File calibrationFixture (const juce::String& relativePath)
{
    return juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile (relativePath);
}

inline Bytes readFileBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        throw std::runtime_error ("cannot read " + file.getFullPathName().toStdString());
    const auto* begin = static_cast<const std::uint8_t*> (block.getData());
    return Bytes (begin, begin + block.getSize());
}

inline Bytes readFixture (const juce::String& relativePath)
{
    return readFileBytes (calibrationFixture (relativePath));
}

inline void writeFileBytes (const juce::File& file, const Bytes& bytes)
{
    // (File::replaceWithData deletes the file when given no bytes)
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    // (JUCE's write hands its pointer to memcpy even for no bytes, and an empty vector's is null)
    if (! out.openedOk() || (! bytes.empty() && ! out.write (bytes.data(), bytes.size())))
        throw std::runtime_error ("cannot write " + file.getFullPathName().toStdString());
}
} // namespace RezovErizo::Testing
