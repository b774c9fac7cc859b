#pragma once

#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/audio/capture/playback_manager.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/audio/monitor/level_event_ring.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"
#include "wizard/capture_processing/diag_record.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/device_selection/channel_name_formatter.h"
#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/localization/localization_controller.h"
#include "wizard/localization/loopback_pair_map.h"
#include "wizard/resume/os_input_level_record.h"
#include "wizard/upload/diag_archiver.h"
#include "wizard/upload/metadata_autosaver.h"
#include "wizard/upload/upload_manager.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class WizardDebugLogger;

/** What the page controller needs of the objects the wizard application owns and hands
    to it, and of the session objects the controller owns. Each is a narrow interface,
    so that the controller's parts can be built and tried before (and without) the real
    objects; the application passes the real ones. The device layer
    (WizardAudioDeviceManager, WizardAudioCallback), the loopback engine
    (LoopbackController), the capture engine's classes (MeasurementManager,
    MeasurementAudioProcessor, SweepResourceManager, PlaybackManager, TestToneGenerator,
    SpectrumAnalyzer) and the live localizer (LocalizationController) are the real classes. All are called on the message thread
    unless a member says otherwise. */

/** Writes the captures for upload; the controller keeps it beside the measurement manager. */
class OptimizedExportManager
{
public:
    virtual ~OptimizedExportManager() = default;
};

/** The wizard settings that the controller and the session's objects read (the
    process-wide record is WizardConfig). Message thread. */
class WizardSettings
{
public:
    virtual ~WizardSettings() = default;

    virtual int ringBufferSize() const = 0; // capture ring at rates up to 96 kHz, samples
    virtual double preRollDurationSeconds() const = 0;
    virtual double postRollDurationSeconds() const = 0;
    virtual float uiZoom() const = 0;
    virtual void setUiZoom (float zoom) = 0;
    /** Writes the settings file; false when it could not. */
    virtual bool save() = 0;
};

/** The wizard's state shared by the application and the controller; its fields come
    with the screens that use them. */
struct WizardState
{
    /** The audio device or devices the user chose. */
    struct DeviceSelection
    {
        bool split = false; // input and output chosen separately; also known as splitSelection
        juce::String inputDeviceName;  // also known as inputName
        juce::String outputDeviceName; // also known as outputName
        bool aggregate = false; // one device made of several, each with its own clock

        juce::String deviceName; // the single device's name ("input + output" for a split pair)
        bool splitSameHardware = false; // both split endpoints lie on one hardware device
        std::int32_t inputChannelCount = 0;
        std::int32_t outputChannelCount = 0;
        // The identities of the last open (empty when the selection was made by name only).
        juce::String inputUid, outputUid;
        juce::String inputUidDigest, outputUidDigest; // sha256HexOfUtf8 of the UIDs
        juce::String deviceTypeName;
        juce::String deviceKeyIdentifier; // the first part of the last opened device key
        double micGainDb = std::numeric_limits<double>::quiet_NaN(); // NaN until a gain is set
        juce::String micName;

        /** Input and output run on different clocks. */
        bool hasTwoClocks() const { return aggregate || (split && inputDeviceName != outputDeviceName); }
    };
    DeviceSelection deviceSelection;

    /** One row per output channel of the open device. The lists other than names have one entry per
        row; names may be longer (names of rows cut off are kept for when the table grows again), and an
        empty name stands for the default one. */
    struct SpeakerTable
    {
        std::int32_t speakerCount = 0;
        std::vector<bool> enabled; // its length is the number of rows
        std::vector<float> values;
        std::vector<bool> isSub;
        std::vector<bool> isHeight;
        juce::StringArray names;

        int rows() const noexcept { return (int) enabled.size(); }
        /** Whether one of the per-row lists is set at row; false for a row outside it. */
        static bool flagAt (const std::vector<bool>& flags, int row) noexcept
        {
            return row >= 0 && row < (int) flags.size() && flags[(size_t) row];
        }
        /** The name every screen shows for row: the user's name, else its default channel name
            ("Speaker <row + 1>"), the one the speaker configuration lists. */
        juce::String shownName (int row) const
        {
            if (row >= 0 && row < names.size() && names[row].isNotEmpty())
                return names[row];
            return ChannelNameFormatter::getDefaultChannelName (row, ChannelNameFormatter::ChannelType::speaker);
        }
    };
    SpeakerTable speakerTable;

    /** A loudspeaker group built from rows of the speaker table; the page's keys are
        groupNameUserLocked, main, support and lfeTimingRef for the fields so named here. */
    struct SpeakerGroup
    {
        juce::String name;
        bool nameLockedByUser = false;  // also known as groupNameUserLocked
        std::int32_t mainSpeaker = -1;  // also known as main
        std::vector<std::int32_t> supportSpeakers; // also known as support
        bool isLfe = false;
        std::int32_t lfeTimingReference = -1; // also known as lfeTimingRef
    };
    std::vector<SpeakerGroup> speakerGroups;
    bool useThxCrossovers = false;

    /** What the OS reported about the microphone input's level controls during this
        measurement, or what a stored one carried forward. */
    OsInputLevelRecord osInputLevel;

    /** Told on the message thread when the selection changed or the speaker table was replaced. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void selectionChanged() {}
        virtual void speakerTableReplaced() {}
        virtual void measurementNameChanged() {}
    };
    std::vector<Listener*> listeners; // not owned; each removes itself before it goes

    /** Replaces the speaker table and tells the listeners. */
    void replaceSpeakerTable (SpeakerTable table)
    {
        speakerTable = std::move (table);
        for (auto* listener : std::vector<Listener*> (listeners))
            listener->speakerTableReplaced();
    }

    /** The measurement's name as the user gave it. */
    juce::String measurementName;

    /** Stores a new measurement name and tells the listeners; the same name again tells
        nobody. A listener may remove itself while it is told. */
    void setMeasurementName (const juce::String& name)
    {
        if (name == measurementName)
            return;
        measurementName = name;
        for (auto* listener : std::vector<Listener*> (listeners))
            if (std::find (listeners.begin(), listeners.end(), listener) != listeners.end())
                listener->measurementNameChanged();
    }

    /** The page's three pre-flight check boxes. */
    std::array<bool, 3> preflightChecks {};

    /** The microphone's input channel, -1 while none is chosen. */
    std::int32_t micInputChannel = -1;
};
} // namespace RezovErizo::Wizard
