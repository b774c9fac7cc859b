/*
 * Puts one measurement's upload side on a service: a fixed answer to the create, then the
 * submission, file store and listing routes, which work on the caller's objects.
 */
#include "support/standin_measurement_uploads.h"

namespace RezovErizo::Testing
{
void serveMeasurementUploads (StandinService& service, const std::string& measurementId, StandinSubmissions& submissions,
                              StandinResumableStore& store, StandinUploadWavManifest& listing)
{
    // The id is captured by value, since the handler runs after this call has returned.
    service.handle ("POST", "/api/measurements/", [measurementId] (const StandinRequest&) {
        return StandinAnswer::json (200, R"({"measurement_id": ")" + measurementId + "\"}");
    });
    submissions.setKeepsMeta (true);
    submissions.serve (service);
    store.serveEveryKey (service);
    listing.serve (service);
}
} // namespace RezovErizo::Testing
