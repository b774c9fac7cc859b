#pragma once

#include "support/standin_service.h"
#include "support/standin_submissions.h"
#include "support/standin_upload_manifest.h"

#include <string>

namespace RezovErizo::Testing
{
/** Serves the service's side of a measurement that the wizard creates and uploads itself:
    the create (POST /api/measurements/ answers {"measurement_id": measurementId}), the
    resumable store of every file key under the measurement's files, the list of the
    recordings held, and the submission actions with the meta the PATCHes save kept in
    the measurement's record (the record an interrupted upload's offer reads).

    The parts are the caller's, made for that measurement's address, so that a test reads
    them; they must outlive the serving. Routes the service had for the same methods and
    paths are taken over (a record the caller served at the measurement's address, too). */
void serveMeasurementUploads (StandinService& service, const std::string& measurementId, StandinSubmissions& submissions,
                              StandinResumableStore& store, StandinUploadWavManifest& listing);
} // namespace RezovErizo::Testing
