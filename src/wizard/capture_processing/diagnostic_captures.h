#pragma once

#include "wizard/capture_processing/diag_record.h"
#include "wizard/capture_processing/diagnostic_capture_host.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class DiagArchiver;
struct RecordedPosition;

/** The diagnostic records of the listening and geometry captures: made while diagnostics
    are on, handed to the archiver with their audio, held pending until their capture's
    fate is known, then handed on again with their disposition.

    Threads: every member belongs to the message thread. The archiver's worker writes the
    files and calls the archiver's record callback; it never calls this object. The host
    outlives this object. */
class DiagnosticCaptures
{
public:
    using Host = DiagnosticCaptureHost;

    /** archiver may be null (no records are archived then). */
    DiagnosticCaptures (Host& host, std::unique_ptr<DiagArchiver> archiver);
    ~DiagnosticCaptures();

    /** The archiver, for the construction's wiring; null without one. */
    DiagArchiver* archiver() const noexcept { return archive.get(); }

    /** The upload lane stopped: pending records are dropped and the archiver stops. */
    void laneStopped();

    /** A record of the current capture, or nothing while diagnostics are off. */
    std::optional<DiagRecord> makeRecord (const juce::String& kind);
    /** Queues the record's audio with the archiver and keeps the record pending. */
    void archiveCapture (DiagRecord record, const juce::AudioBuffer<float>& recording);

    /** The newest pending listening record of this channel in this round, or null. */
    DiagRecord* pendingListeningRecord (int channel, int roundSeq);
    /** The newest pending geometry record of this row, or null. */
    DiagRecord* pendingGeoRecord (int rowGeneration);

    /** The listening records are final (the geometry ones wait for their row's end). */
    void archiveListeningRecords (int disposition) { archiveFinal (disposition, isListening); }
    /** The geometry records are final. */
    void archiveGeoRecords (int disposition) { archiveFinal (disposition, isGeo); }
    /** Every record but the geometry ones is final; those stay pending for their row. */
    void archiveNonGeoRecords (int verdict) { archiveFinal (verdict, isNotGeo); }

    /** A position is recorded: its round's listening records take its stable id and server
        names, older rounds' listening records are marked aborted, and all of them are
        handed on; the rest stay pending. */
    void stampPositionRecords (const RecordedPosition& position, int roundSeq);

private:
    friend struct Testing::ControllerProbe;

    /** Diagnostic captures. */
    struct State
    {
        juce::int64 startTimeMs = 0;            // ms since 1970
        std::vector<DiagRecord> pendingRecords; // archived, not yet handed on
        bool folderSet = false;                 // the archiver writes into the session's "Diag" folder
    };

    static bool isListening (const DiagRecord& record) { return record.kind == "listening"; }
    static bool isGeo (const DiagRecord& record) { return record.kind == "geo"; }
    static bool isNotGeo (const DiagRecord& record) { return record.kind != "geo"; }
    /** Hands the pending records that isFinal picks to the archiver (stamped with the
        disposition where none is set); nothing without an archiver. */
    void archiveFinal (int disposition, const std::function<bool (const DiagRecord&)>& isFinal);

    Host& host;
    std::unique_ptr<DiagArchiver> archive; // also known as diagArchiver
    State state;

    JUCE_DECLARE_NON_COPYABLE (DiagnosticCaptures)
};
} // namespace RezovErizo::Wizard
