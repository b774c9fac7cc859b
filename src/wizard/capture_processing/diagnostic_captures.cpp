/*
 * Follows a diagnostic capture from its creation to its final hand-off. makeRecord builds a record
 * while diagnostics are on, archiveCapture puts it on the pending list and passes it to the
 * archiver with its audio, and the pending lookups let a caller fill it in further. archiveFinal
 * or stampPositionRecords then takes it off the list and hands it on a second time, without audio;
 * laneStopped instead drops whatever is still pending.
 */
#include "wizard/capture_processing/diagnostic_captures.h"

#include "wizard/capture_processing/recorded_position.h"
#include "wizard/upload/diag_archiver.h"

namespace RezovErizo::Wizard
{
DiagnosticCaptures::DiagnosticCaptures (Host& h, std::unique_ptr<DiagArchiver> archiver)
    : host (h), archive (std::move (archiver))
{
    state.startTimeMs = juce::Time::currentTimeMillis();
}

DiagnosticCaptures::~DiagnosticCaptures() = default;

void DiagnosticCaptures::laneStopped()
{
    state.pendingRecords.clear();
    if (archive != nullptr)
        archive->stop();
}

std::optional<DiagRecord> DiagnosticCaptures::makeRecord (const juce::String& kind)
{
    if (archive == nullptr || archive->isStopped() || host.offlineCaptureArmed())
        return std::nullopt;
    const auto lane = host.diagLane();
    const auto sweep = host.sweepFacts();
    if (! lane.has_value() || ! sweep.has_value())
        return std::nullopt;
    // With no active measurement the lane's switch is not consulted: the record is still made,
    // with an empty measurementId.
    if (lane->measurementActive && ! lane->enabled)
        return std::nullopt;
    if (! state.folderSet)
    {
        archive->setOutputFolder (host.sessionSubfolder ("Diag"));
        state.folderSet = true;
    }

    DiagRecord record;
    record.kind = kind;
    record.startMs = state.startTimeMs;
    // Drawn after the early returns, so a refused record uses up no number of the shared sequence.
    record.sequence = host.nextCaptureSequence();
    if (lane->measurementActive)
        record.measurementId = lane->measurementId;
    record.diagEpoch = lane->epoch;
    record.fs = sweep->sampleRate;
    record.takeTotal = sweep->totalSamples;
    record.startSilence = sweep->preSilenceSamples;
    record.streamStart = sweep->captureStartFrame;
    record.wallClock = diagWallClock (juce::Time::getCurrentTime());
    return record;
}

void DiagnosticCaptures::archiveCapture (DiagRecord record, const juce::AudioBuffer<float>& recording)
{
    state.pendingRecords.push_back (std::move (record));
    // Reads the list's element because record was moved from above.
    if (archive != nullptr)
        archive->archive (state.pendingRecords.back(), recording);
}

// Searches from the back, so a repeated sweep finds its latest record. The pointer goes into the
// vector: the next archiveCapture or hand-off may invalidate it.
DiagRecord* DiagnosticCaptures::pendingListeningRecord (int channel, int roundSeq)
{
    auto& pending = state.pendingRecords;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (it->kind == "listening" && it->physicalChannel == channel && it->roundSeq == roundSeq)
            return &*it;
    return nullptr;
}

DiagRecord* DiagnosticCaptures::pendingGeoRecord (int rowGeneration)
{
    auto& pending = state.pendingRecords;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (it->kind == "geo" && it->geoRowGeneration == rowGeneration)
            return &*it;
    return nullptr;
}

void DiagnosticCaptures::archiveFinal (int disposition, const std::function<bool (const DiagRecord&)>& isFinal)
{
    if (archive == nullptr)
        return;
    for (const auto& record : takeFinalDiagRecords (state.pendingRecords, disposition, isFinal))
        archive->archiveTakeCapture (record);
}

void DiagnosticCaptures::stampPositionRecords (const RecordedPosition& position, int roundSeq)
{
    if (archive == nullptr)
        return;
    std::vector<DiagRecord> kept;
    for (auto& record : state.pendingRecords)
    {
        if (record.kind != "listening")
        {
            kept.push_back (std::move (record));
            continue;
        }
        // This round's records can keep an unset disposition, which the sidecar words as accepted.
        if (record.roundSeq == roundSeq)
        {
            record.positionStableId = position.stableId;
            // Ordinal 2 and slot 5 give "002005.wav"; a slot that is not among the position's file
            // channels keeps its server name as it was.
            if (position.uploadOrdinal >= 0 && position.fileChannelIndexes.contains (record.slot))
                record.serverName = juce::String::formatted ("%03d%03d.wav", position.uploadOrdinal, record.slot);
        }
        else if (record.disposition < 0)
        {
            record.disposition = DiagDisposition::listeningPositionAbort;
        }
        archive->archiveTakeCapture (record);
    }
    state.pendingRecords = std::move (kept);
}
} // namespace RezovErizo::Wizard
