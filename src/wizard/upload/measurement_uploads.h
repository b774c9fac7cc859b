#pragma once

#include "wizard/upload/upload_manager.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Info line of a create whose session ended while it was in flight ("ok" for no error);
    nothing without a logger. Any thread. */
void logDroppedCreate (WizardDebugLogger* logger, const juce::String& error, const char* what);

/** The interrupted upload the welcome page may offer, and the resume of it. */
struct InterruptedUploadOffer
{
    bool offerCheckSettled = false; // the welcome page's check decided; also known as interruptedUploadChecked
    bool offerProbeRunning = false; // also known as interruptedProbeInFlight
    bool offerRetryArmed = false;   // a resume worker adopts the measurement; also known as resumeAdoptInFlight
    bool offerResumeArmed = false;  // a resumed upload runs or its submit is prepared; also known as resumeArmed
    int offerResumeGeneration = 0;  // raised only by raiseResumeGeneration; also known as resumeGeneration
    juce::var storedOffer; // the payload last offered; void: none; also known as interruptedUploadOffer
    UploadManager::PendingUploadManifest offeredManifest; // the offered upload, its usable rows only
    juce::var offeredMeta; // the offered measurement's meta as the service gave it
};

/** The streaming upload of the session's captures: the measurement create and the grid of
    upload ordinals. */
struct StreamingUploadState
{
    bool uploadCreateInFlight = false; // a streaming upload session create runs
    bool uploadWaitsForCreate = false; // the page's upload waits for that create
    int captureSessionGeneration = 0;  // also known as createGeneration
    int uploadGridHighWater = 0;       // next free upload ordinal, 0..99; after a resumed measurement's stored files. Also known as nextPositionFileNumber
};

/** The uploads of the session's measurement and the account's measurement library as the
    wizard keeps them: the streaming upload's create and its grid of upload ordinals, the
    interrupted upload's offer and resume, and the library's newest measurement-list request
    with what the latest quota answer allowed.

    The page controller makes it first and keeps it for its whole life; the controller's
    upload and resume areas, the measurement library (MeasurementLibrary) and the interrupted
    upload (InterruptedUpload) read the two records through the const offer() and streaming()
    and change them through the operations here. Threads: every member belongs to the message thread; no lock. A create or a
    list request's worker only carries the generation or request id read here, and its answer
    is checked against it on the message thread. */
class MeasurementUploads
{
public:
    MeasurementUploads() = default;

    InterruptedUploadOffer& offer() noexcept { return interrupted; }
    const InterruptedUploadOffer& offer() const noexcept { return interrupted; }
    StreamingUploadState& streaming() noexcept { return upload; }
    const StreamingUploadState& streaming() const noexcept { return upload; }

    /** A new capture session: a create still in flight belongs to the old one. */
    void newCaptureSession() noexcept;
    /** A streaming upload session create starts; answers the capture session it belongs to. */
    int beginCreate() noexcept
    {
        upload.uploadCreateInFlight = true;
        return upload.captureSessionGeneration;
    }
    /** No create is in flight any more: it answered, or its worker could not be launched. */
    void endCreate() noexcept { upload.uploadCreateInFlight = false; }
    /** The page's upload no longer waits for a create. */
    void stopWaitingForCreate() noexcept { upload.uploadWaitsForCreate = false; }
    /** The upload grid starts again at ordinal 0. */
    void restartGrid() noexcept { upload.uploadGridHighWater = 0; }
    /** The next free ordinal of the upload grid, taken. */
    int takeGridOrdinal() noexcept { return upload.uploadGridHighWater++; }
    /** A stored file of that ordinal exists: the grid goes on after it. */
    void keepGridPast (int ordinal) noexcept;
    /** The grid goes on at this ordinal (an adopted measurement's next free one). */
    void continueGridAt (int ordinal) noexcept { upload.uploadGridHighWater = ordinal; }

    /** A resume attempt starts or ends: answers of the older ones are stale. Returns the new
        generation. */
    int raiseResumeGeneration() noexcept { return ++interrupted.offerResumeGeneration; }
    /** The welcome page's check for an interrupted upload decided (true) or is to be made
        again on the next visit (false). */
    void setOfferCheckSettled (bool settled) noexcept { interrupted.offerCheckSettled = settled; }
    /** Neither a resumed upload nor an adopting resume worker is armed any more. */
    void disarmResume() noexcept
    {
        interrupted.offerResumeArmed = false;
        interrupted.offerRetryArmed = false;
    }
    /** The interrupted upload's probe worker runs (true) or could not be launched (false). */
    void setOfferProbeRunning (bool running) noexcept { interrupted.offerProbeRunning = running; }
    /** A resume worker adopts the offered measurement (true), or no longer does (false). */
    void setRetryArmed (bool armed) noexcept { interrupted.offerRetryArmed = armed; }
    /** A resumed upload runs or its submit is prepared (true), or neither any more (false). */
    void setResumeArmed (bool armed) noexcept { interrupted.offerResumeArmed = armed; }
    /** The probe found this upload offerable: its usable rows and the measurement's meta. */
    void holdOffered (const UploadManager::PendingUploadManifest& manifest, const juce::var& meta)
    {
        interrupted.offeredManifest = manifest;
        interrupted.offeredMeta = meta;
    }
    /** The offered measurement's meta as the service gave it again. */
    void setOfferedMeta (const juce::var& meta) { interrupted.offeredMeta = meta; }
    /** No upload is held as offered; the payload last offered stays. */
    void forgetOffered()
    {
        interrupted.offeredManifest = {};
        interrupted.offeredMeta = juce::var();
    }
    /** The payload the welcome page was offered. */
    void setStoredOffer (const juce::var& payload) { interrupted.storedOffer = payload; }
    /** No offer at all: neither the offered upload nor the payload last offered. */
    void clearOffer()
    {
        forgetOffered();
        interrupted.storedOffer = juce::var();
    }

    // The measurement library.
    /** A measurement-list request starts; its answer must carry the returned id. */
    int beginMeasurementList() noexcept { return ++measurementListRequest; }
    /** The answer of that request is the newest one asked for. */
    bool isLatestMeasurementList (int requestId) const noexcept { return requestId == measurementListRequest; }
    /** The latest quota answer allowed the SPL anchor. */
    bool splAnchorEnabled() const noexcept { return splAnchor; }
    void setSplAnchorEnabled (bool enabled) noexcept { splAnchor = enabled; }

private:
    friend struct Testing::ControllerProbe;

    InterruptedUploadOffer interrupted;
    StreamingUploadState upload;
    int measurementListRequest = 0; // the newest measurement-list request; only grows
    bool splAnchor = false;

    JUCE_DECLARE_NON_COPYABLE (MeasurementUploads)
};
} // namespace RezovErizo::Wizard
