#pragma once

#include "wizard/dsp/multi_take_combine.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
/** The diagnostic record of one listening or geometry capture: what was played and
    captured, how the capture was judged and what became of it. The archiver writes it
    as the JSON sidecar of the capture's audio (diagRecordJson) and again once its
    disposition is final.

    Threads: made and changed on the message thread; the archiver's worker reads the
    copy it was handed. */
struct DiagRecord
{
    juce::int64 startMs = 0; // the controller's process epoch: the first part of the file names; also known as proc_epoch_ms
    int sequence = 0;        // the capture sequence: the second part; also known as capture_seq
    juce::String kind;       // "listening" or "geo"
    juce::File wavFile;      // set by the archiver when it queues the record
    juce::File jsonFile;
    int disposition = -1;    // what became of the capture (0 accepted ... 8); -1: not yet set

    juce::String measurementId;      // the active server measurement, empty without one
    std::uint64_t diagEpoch = 0;     // the upload lane's epoch when the record was made
    int fs = 0;
    int takeTotal = 0;
    int startSilence = 0;
    juce::String generation;         // "v2", "v1", "standard", "unknown" or "geo"
    int captureSamples = 0;
    int kTakes = 0;
    int takesBefore = 0;
    int takesAfter = 0;
    int roundSeq = -1;
    int retryRound = 0;
    int geoRowGeneration = -1;
    int geoRemeasureGeneration = -1;
    double outputGain = 0.0;
    int physicalChannel = -1;
    int parkedChannel = -1;
    int positionStableId = -1;
    int slot = -1;
    juce::String serverName;

    bool hasResult = false; // a multi-take result was copied in
    std::string mode;
    std::vector<int> used;
    bool certified = false;
    bool reanchorFailed = false;
    bool silenceInvalid = false;
    std::vector<int> silenceZeroTakes;
    int holes = 0, excisedCells = 0, excisedLf = 0, excisedMf = 0, excisedHf = 0, excisedLargestCluster = 0;
    std::vector<int> excisedPerTake;
    std::string estimator;
    bool escalateSuggested = false;

    bool driftMode = false;  // two clocks, or aligned from two streams
    bool driftValid = false; // the clock ratio was measured
    double driftPpm = 0.0;

    bool hasBandHighPass = false;
    int bandHighPassOrder = 4;
    double bandHighPassHz = 0.0;

    std::int64_t streamStart = -1;
    juce::String wallClock;            // ISO 8601 local time with milliseconds and UTC offset
    juce::String wavUploadName, jsonUploadName; // "diag/raw/<proc_epoch_ms>_<capture_seq>.wav" / ".json"

    /** Copies the combine's result fields. */
    void takeResult (const MultiTakeCombineResult& combine);
};

/** Dispositions of a diagnostic record. */
namespace DiagDisposition
{
enum : int
{
    accepted = 0,
    geoLevelGate = 1,
    geoAutoTrimProbe = 2,
    geoRetuneDiscard = 3,
    geoReanchorReject = 4,
    geoRefusalStop = 5,
    listeningMalformed = 6,
    listeningPositionAbort = 7,
    listeningGridExhausted = 8,
};
} // namespace DiagDisposition

/** A list of ints as a var array, as the capture records write them. */
juce::var intVarArray (const std::vector<int>& values);

/** The sidecar word of a disposition; anything outside 1..8 is "accepted". */
const char* diagDispositionWord (int disposition) noexcept;

/** "<proc_epoch_ms>_<capture_seq>", negative numbers as 0. */
juce::String diagRecordBaseName (const DiagRecord& record);

/** The time as ISO 8601 local time with milliseconds and its UTC offset. */
juce::String diagWallClock (juce::Time time);

/** The record as its JSON sidecar object, keys in their fixed order. */
juce::var diagRecordJson (const DiagRecord& record);

/** Takes out of `pending`, in their order, the records whose outcome is now final (those
    `isFinal` picks), each stamped with `disposition` unless it already has one; the others
    stay pending in their order. The caller hands the taken records to the archiver. */
std::vector<DiagRecord> takeFinalDiagRecords (std::vector<DiagRecord>& pending, int disposition,
                                              const std::function<bool (const DiagRecord&)>& isFinal);

/** The sidecar's keys. */
namespace DiagRecordKeys
{
inline constexpr const char* schemaVersion = "schema_version";
inline constexpr const char* kind = "kind";
inline constexpr const char* disposition = "disposition";
inline constexpr const char* procEpochMs = "proc_epoch_ms";
inline constexpr const char* captureSeq = "capture_seq";
inline constexpr const char* wallClock = "wall_clock";
inline constexpr const char* streamStart = "stream_start";
inline constexpr const char* fs = "fs";
inline constexpr const char* takeTotal = "take_total";
inline constexpr const char* startSilence = "start_silence";
inline constexpr const char* profile = "profile";
inline constexpr const char* captureSamples = "capture_samples";
inline constexpr const char* kTakes = "k_takes";
inline constexpr const char* takesBefore = "takes_before";
inline constexpr const char* takesAfter = "takes_after";
inline constexpr const char* roundSeq = "round_seq";
inline constexpr const char* retryRound = "retry_round";
inline constexpr const char* geoRowGeneration = "geo_row_generation";
inline constexpr const char* geoRemeasureGeneration = "geo_remeasure_generation";
inline constexpr const char* outputGain = "output_gain";
inline constexpr const char* physicalChannel = "physical_channel";
inline constexpr const char* parkedChannel = "parked_channel";
inline constexpr const char* positionStableId = "position_stable_id";
inline constexpr const char* slot = "slot";
inline constexpr const char* serverName = "server_name";
inline constexpr const char* result = "result";
inline constexpr const char* bandHpf = "band_hpf";
} // namespace DiagRecordKeys
} // namespace RezovErizo::Wizard
