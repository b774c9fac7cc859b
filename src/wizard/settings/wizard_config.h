#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
/** The wizard's local settings, one process-wide record mirrored in "wizard-config.json"
    in the user library folder (Platform::NamedFolder::UserLibrary).

    The file has seven sections ("recordingExport", "file", "performance", "device",
    "ui", "debug", "audioProcessing"), each with its keys and a "description" written
    last. Four settings are consulted by the rest of the wizard: the page zoom and the
    capture ring and timing; the others are only read from and written to the file.
    A key missing from a present section reads as the conversion of nothing (0, false,
    empty); a missing section keeps its values. The consulted settings are read through
    the *InUse functions, which give the default for a value no capture can use (0, a
    negative or a huge one), while the record keeps and saves what the file says.

    The file is one JSON object on one line: "version" 1, "lastModified" (local time, as
    7 Mar 2025 3:04:05pm), then the sections. It is read as a regular file (no FIFO, no
    device) with the strict JSON reader and replaced whole through a flushed temporary
    file and a rename; a symbolic link the user keeps at its name (a dotfiles folder) is
    read through and written through, and stays.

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
    static constexpr double maximumRollSeconds = 60.0;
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

    /** Takes the settings from the file's object, section by section. False when the
        value is not an object. */
    bool applyJson (const juce::var& value);

    /** The file's object for the current record. */
    juce::var toJson() const;

    /** The capture ring at rates up to 96 kHz: ringBufferSize when 1..maximumRingBufferSize, else the default. */
    int ringBufferSizeInUse() const;
    /** The capture pre-roll and post-roll: the setting when above 0 and at most a minute, else the default. */
    double preRollSecondsInUse() const;
    double postRollSecondsInUse() const;

    /** The clock "lastModified" is taken from; tests set their own. */
    std::function<juce::Time()> clock = [] { return juce::Time::getCurrentTime(); };

    // recordingExport
    bool exportReferenceChannel = false; // never read: always false
    int exportBitDepth = 32;
    bool enableDebugExport = false;
    bool preserveInternalRecording = true;
    bool enableDithering = true;
    juce::String ditheringType = "triangular";
    // file
    bool enableChecksumValidation = false;
    juce::String exportDirectory;
    int maxDiskSpaceUsageMB = 1000;
    bool preserveMetadata = true;
    // performance
    int audioCallbackTimeoutMs = 500;
    int levelMeterUpdateMs = 50;
    int progressCheckMs = 100;
    int uiRefreshMs = 30;
    bool enablePerformanceMetrics = false;
    int audioLogTimerMs = 50;
    bool enableAudioThreadMonitoring = true;
    // device
    bool enableDeviceCaching = true;
    int coreAudioSettleDelayMs = 100;
    int sampleRatePollTimeoutMs = 500;
    int deviceRecoveryTimeoutMs = 200;
    int deviceTimeoutMs = 5000;
    bool enableASIOControlPanel = true;
    bool enableBufferOptimization = true;
    // ui
    bool showDeveloperInfo = false;
    bool enableStateLogging = false;
    bool showPerformanceOverlay = false;
    bool showFileSizeInfo = true;
    float uiZoom = defaultUiZoom; // kept within 0.5..2.0
    // debug
    bool enableDetailedExportLogging = false;
    bool saveExportMetadata = false;
    bool enableRealTimeSafetyChecks = true;
    bool enableExportValidation = false;
    // audioProcessing
    int ringBufferSize = defaultRingBufferSize; // as the file says; see ringBufferSizeInUse
    double preRollDurationSeconds = defaultPreRollSeconds;
    double postRollDurationSeconds = defaultPostRollSeconds;
    int maxBufferSize = 8192;
    int maxChannels = 64;
    double fadeTimeSeconds = 0.05;
    float noiseFloorDb = -144.0f;

private:
    static juce::File resolve (const juce::String& path);
};

/** Two records hold the same settings (the clock aside). */
bool operator== (const WizardConfig& a, const WizardConfig& b);
} // namespace RezovErizo::Wizard
