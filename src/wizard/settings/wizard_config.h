#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The wizard's local settings, one process-wide record mirrored in "wizard-config.json"
    in the user library folder (Platform::NamedFolder::UserLibrary). It holds the four
    settings the wizard consults: the page zoom ("ui" / "uiZoom") and the capture ring
    and timing ("audioProcessing" / "ringBufferSize", "preRollDurationSeconds",
    "postRollDurationSeconds"). Every other section and key of the file is kept as read
    and written back unchanged.

    The file is one JSON object on one line: "version" 1, "lastModified" (local time, as
    7 Mar 2025 3:04:05pm), then the sections. It is replaced whole through a temporary
    file and a rename.

    Threads: instance() may be called from any thread (the record is made once); the
    record has no lock, so its fields are read and written on the message thread. */
class WizardConfig
{
public:
    static constexpr const char* fileName = "wizard-config.json";
    static constexpr const char* uiSection = "ui";
    static constexpr const char* audioProcessingSection = "audioProcessing";
    static constexpr const char* uiZoomKey = "uiZoom";
    static constexpr const char* ringBufferSizeKey = "ringBufferSize";
    static constexpr const char* preRollKey = "preRollDurationSeconds";
    static constexpr const char* postRollKey = "postRollDurationSeconds";

    static constexpr float defaultUiZoom = 1.0f;
    static constexpr int defaultRingBufferSize = 1048576;
    static constexpr int maximumRingBufferSize = 16777216; // 64 MiB of samples per ring
    static constexpr double defaultPreRollSeconds = 1.0;
    static constexpr double defaultPostRollSeconds = 2.0;
    static constexpr float minimumUiZoom = 0.5f;
    static constexpr float maximumUiZoom = 2.0f;

    /** The process's record; the first call runs initialise. */
    static WizardConfig& instance();

    /** The file in the user library folder. */
    static juce::File defaultFile();

    /** Defaults, then load with an empty path. */
    void initialise();

    /** Reads the file (empty path: defaultFile). A missing file (or none at all) is
        written with the defaults; a file that is not a JSON object leaves the defaults
        in memory and the file as it is. */
    void load (const juce::String& path);

    /** Writes the file (empty path: defaultFile), creating its folder; true when written. */
    bool save (const juce::String& path);

    void resetToDefaults();

    /** Takes the settings from the file's object: a section that is missing keeps its
        values, a key missing from a present section reads as 0; uiZoom only from a
        number, kept within 0.5..2.0; ringBufferSize within 0..maximumRingBufferSize (a
        value outside is logged). False when the value is not an object. */
    bool applyJson (const juce::var& value);

    /** The file's object for the current record. */
    juce::var toJson() const;

    float uiZoom = defaultUiZoom;
    int ringBufferSize = defaultRingBufferSize; // capture ring at rates up to 96 kHz, samples; below 1: the ring's default
    double preRollDurationSeconds = defaultPreRollSeconds;
    double postRollDurationSeconds = defaultPostRollSeconds;

private:
    static juce::File resolve (const juce::String& path);
    static int ringBufferSizeFrom (const juce::var& value);

    juce::var fileObject; // the object last read, for the sections and keys this record does not hold
};
} // namespace RezovErizo::Wizard
