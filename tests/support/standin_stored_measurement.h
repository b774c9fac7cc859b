#pragma once

#include "support/standin_service.h"
#include "support/standin_submissions.h"
#include "support/standin_upload_manifest.h"

#include <atomic>
#include <string>

namespace RezovErizo::Testing
{
/** One measurement the account keeps on the stand-in service, made by the wizard's
    create and served at "/api/measurements/<id>": its file store (every key, and each
    recording's download), the list of its recordings, the submission actions with the
    meta the PATCHes save (StandinSubmissions), and what the service does with what it
    holds:

    - the reopen for resume answers the measurement's record: its id, name and meta, its
      positions (the recordings NNNCCC.wav grouped by the position file number NNN), the
      number of recordings and the channels with nearfield captures (geo/RRRCCC.wav);
    - the recovery checks: GET .../recovery-first-wav-sample-rate reads the first
      recording's WAV header (gzip-compressed or plain); POST .../recovery-wav-speaker-check
      with {"num_speakers": n} answers whether the recordings make whole positions of n;
      POST .../recovery-trim-incomplete-position-wavs deletes the last position when it
      holds fewer than n and answers the names that remain;
    - POST .../remove-speaker deletes the recordings of the physical channel and drops the
      speaker from the meta (409 "speaker_count_mismatch" when the count before is not the
      meta's); GET .../resume-calibrations answers []; POST .../discard-resume-draft and
      .../finalize-resume answer {} (a finalize stores the measurement again).

    The routes answer 401 to a request the authorisation check refuses, and 404 once the
    measurement is deleted; an authorised upload is shown to the upload gate first. Safe from any thread; the model locks of its parts guard
    them, and none of them calls back into another while holding its own. */
class StandinStoredMeasurement
{
public:
    using Authorisation = std::function<bool (const StandinRequest&)>;
    /** Called on the server thread with each upload (a PUT of one of its files) before it
        is stored and answered; it may hold the thread there for as long as it likes. */
    using UploadGate = std::function<void (const StandinRequest&)>;

    StandinStoredMeasurement (std::string id, std::string jobPrefix, std::string createdAt);

    void serve (StandinService& service, Authorisation authorised, UploadGate uploadGate = {});

    /** {"measurement_id", "created_at", "meta"}: the entry of the account's list. */
    std::string listEntry() const;
    /** The record the reopen answers, made from the meta given. */
    std::string record (const std::string& metaJson) const;
    /** A clone: this one's meta and every file it holds complete. */
    void copyFrom (const StandinStoredMeasurement& original);
    /** Drops every file; from then on every route answers 404. */
    void remove();
    bool isDeleted() const { return deleted; }

    const std::string id;
    const std::string path; // "/api/measurements/<id>"
    const std::string jobPrefix;
    const std::string createdAt;
    StandinSubmissions submissions;
    StandinResumableStore store;
    StandinUploadWavManifest manifest;

private:
    struct Recording
    {
        std::string name;
        int position = 0;
        int channel = 0;
    };
    /** The recordings of listening positions held complete, in name order. */
    std::vector<Recording> recordings() const;
    StandinAnswer sampleRate() const;
    StandinAnswer speakerCheck (const StandinRequest& request) const;
    StandinAnswer trim (const StandinRequest& request);
    StandinAnswer removeSpeaker (const StandinRequest& request);

    std::atomic<bool> deleted { false };
};
} // namespace RezovErizo::Testing
