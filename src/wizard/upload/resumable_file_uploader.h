#pragma once

#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
/** The upload of one measurement file: compressed whole into memory (gzip), hashed once
    (SHA-256), then at most five attempts of asking the service for the offset it holds
    and sending the rest with one PUT, with waits for sign-in, retries of transient
    failures, one reopen of a saved measurement, and the busy answers passed on. A
    diagnostic capture's upload instead reports a missing session, a reopen request or a
    stale full copy in its outcome at once.
    Runs on the upload thread only; it holds no state between files. */
class ResumableFileUploader final : public UploadManager::FileUploader
{
public:
    static constexpr int maxAttempts = 5;
    static constexpr int offsetTimeoutMs = 30000;
    /** The longest Retry-After honoured; a longer one is waited this long. */
    static constexpr int maxRetryAfterMs = 120000;

    /** The wait before the next attempt after a transient failure of attempt (1-based):
        the service's Retry-After in whole seconds when it sent one (at most
        maxRetryAfterMs), else baseMs doubled for each earlier attempt, at most sixteen
        times baseMs, spread by jitter (0..1) over 75 %..125 % so that many wizards
        failing together do not come back together. */
    static int retryWaitFor (int baseMs, int attempt, const juce::String& retryAfter, double jitter);

    UploadManager::UploadResult uploadFile (UploadManager& manager, const UploadManager::UploadTask& task,
                                            UploadManager::DiagUploadOutcome* diagnostic) override;

    /** The file's address on the service: base + measurements path + id + "/files/" + key. */
    static juce::String fileAddress (const juce::String& baseUrl, const juce::String& measurementId,
                                     const juce::String& fileKey);
};
} // namespace RezovErizo::Wizard
