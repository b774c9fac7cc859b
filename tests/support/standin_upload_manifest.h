#pragma once

#include "support/standin_service.h"

#include <string>

namespace RezovErizo::Testing
{
/** The service's list of the recordings it holds for one measurement, served on a
    StandinService: GET <path>/upload-wav-manifest answers {"wav_filenames": [...]}, the
    ".wav" keys that the measurement's file store holds complete, in key order. Safe from
    any thread; it and the store must outlive the serving. */
class StandinUploadWavManifest
{
public:
    /** path: the measurement's address, e.g. "/api/measurements/m1". */
    StandinUploadWavManifest (std::string path, const StandinResumableStore& store);

    void serve (StandinService& service);

private:
    StandinAnswer answer() const;

    const std::string path;
    const StandinResumableStore& store;
};
} // namespace RezovErizo::Testing
