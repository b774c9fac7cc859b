#pragma once

#include "wizard/clock/stream_map_source.h"
#include "wizard/resume/os_input_level_record.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
struct MultiTakeProfile;

/** The machine facts of "system_info", read from the platform each time. */
struct SystemFacts
{
    juce::String osVersion; // the product version the "os" text is made of
    juce::String cpu;       // empty when unknown
    std::int64_t ramBytes = 0;
};

/** Everything the measurement metadata is built from: a read-only picture of the page
    controller, the wizard state and the device layer, taken on the message thread just
    before the build. Tests fill it by hand; the controller fills it from its members.
    A plain value: no locks, no threads. */
struct MetadataSources
{
    /** The final loopback drift fit of one listening position (as the loopback stop
            recovery stores it by stable id). */
    struct DriftFit
    {
        bool ok = false;
        double driftRatio = 0.0, driftPpm = 0.0, t0 = 0.0;
        double startMarker = 0.0, stopMarker = 0.0, startEmit = 0.0, stopEmit = 0.0;
        double startNcc = 0.0, stopNcc = 0.0;
    };

    /** One recorded listening position of the controller, as far as the metadata
            reads it. */
    struct Position
    {
        int index = 0;
        int stableId = 0;
        juce::String type { "main" };         // "main" or "client"
        juce::Array<juce::var> captureRecords; // one per recorded channel; void entries possible
        std::vector<std::int64_t> streamStarts;
        int streamEpoch = -1; // -1: unknown
        juce::StringArray queuedServerNames; // empty: not yet queued
    };

    /** One microphone calibration slot ("0deg" or "90deg") as the page's natives left it. */
    struct MicCalSlot
    {
        juce::String fileName;
        juce::String fileText;
        juce::var parsed; // an object when the page parsed the file
        bool removal = false;
    };

    // The speaker table: per output channel flags and names (the lists may be shorter
    // than channelCount; a missing entry counts as false or empty).
    struct SpeakerTable
    {
        int channelCount = 0;
        std::vector<bool> enabled, isSub, isHeight;
        juce::StringArray names;
    };
    struct SpeakerGroup
    {
        juce::String name;
        bool nameLocked = false;
        int mainChannel = -1;
        std::vector<int> supportChannels;
        bool isLfe = false;
        int lfeTimingReference = -1;
    };
    struct DeviceSelection
    {
        bool split = false;
        bool sameHardware = false;
        bool aggregate = false; // only together with sameHardware
        juce::String deviceName, inputDeviceName, outputDeviceName;
        juce::String inputUid, outputUid; // a single device's identifier is in outputUid
        juce::String driverName;
        int inputChannels = 0, outputChannels = 0, selectedInput = 0;
    };

    SpeakerTable speakers;
    std::vector<SpeakerGroup> groups;
    DeviceSelection device;
    juce::String measurementName;
    juce::String calibrationName;
    int leftPin = -1, rightPin = -1;
    float sweepOutputGain = 1.0f; // linear

    // Microphone, as the upload request or a resumed measurement gave it.
    double micGainDb = std::numeric_limits<double>::quiet_NaN();
    juce::String micName;

    // Sampling rate.
    bool hasMeasurementManager = false;
    int processorRate = 0;                  // the manager's sweep timing rate
    std::function<double()> liveDeviceRate; // read only when the processor gives no rate
    juce::String adoptedMeasurementId;
    int adoptedRate = 0;
    int sessionRate = 0; // latched at the first capture
    int heldRate = 0;    // left behind by a "keep" clear
    int recordedPositionCount = 0;
    int recordedGeoCount = 0;
    bool recordingInProgress = false; // a listening position or a nearfield row
    int effectiveSessionRate = 0;

    // Sweep profile.
    bool multiTakeSession = false;
    const MultiTakeProfile* frozenProfile = nullptr; // of the measurement manager; null: current table

    std::vector<Position> positions;
    juce::Array<juce::var> geoCaptureRecords; // one per nearfield capture

    std::array<MicCalSlot, 2> micCal; // "0deg", "90deg"

    // Device diagnostics.
    OsInputLevelRecord osInputLevel;
    bool pairMode = false;          // two devices run as an input/output pair
    bool clockGateRequired = false; // the open configuration needs a clock-gate pass
    std::function<StreamEpoch()> currentEpoch;
    bool clockGateVerdictStored = false;
    juce::var clockGateVerdict;
    StreamEpoch clockGateVerdictEpoch;

    bool useLoopback = false;
    int loopbackOutputChannel = -1, loopbackInputChannel = -1, loopbackLevelDbfs = -3;
    bool hasLoopbackController = false;
    bool loopbackLatencyMeasured = false;
    double loopbackLatency = 0.0, loopbackLatencyStdDev = 0.0;
    juce::String timingReferenceMode; // "loopback", "nearfield_left" or empty
    int leftChannel = -1;
    double leftFiducial = 0.0, leftFiducialArrival = 0.0, leftFiducialSnrDb = 0.0;
    bool leftReferenceMeasured = false;
    juce::var carriedOverTimingReference; // void: none
    bool crossSessionOffsetPresent = false;
    double crossSessionOffset = 0.0;
    juce::String crossSessionOffsetMethod;
    std::map<int, DriftFit> driftFits; // by position stable id

    SystemFacts system;

    /** Input and output run on separate clocks: a split pair of two devices, or a split
        selection whose two sides name the same aggregate device. */
    bool separateClocks() const noexcept
    {
        return device.split && (! device.sameHardware || device.aggregate);
    }
    bool hasSessionCaptures() const noexcept
    {
        return recordedPositionCount > 0 || recordedGeoCount > 0 || ! positions.empty();
    }
};
} // namespace RezovErizo::Wizard
