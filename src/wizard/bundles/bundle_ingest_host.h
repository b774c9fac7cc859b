#pragma once

#include "wizard/bundles/bundle_page_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the measurement bundles (MeasurementBundles) reach of the rest of the wizard: the
    bundle dialogs' host, and what an ingest asks before it starts and at its hand-over.
    The page controller implements it. Every member is called on the message thread only. */
class BundleIngestHost : public BundlePageHost
{
public:
    /** Offline capture is armed: nothing goes to the service this run. */
    virtual bool offlineCaptureArmed() const = 0;
    virtual bool signedIn() const = 0;
    /** Forgets the stored measurement's speaker layout and the removals waiting on it. */
    virtual void clearStoredSpeakerBookkeeping() = 0;
    /** The ingested bundle's uploads are queued: its job is submitted once they are in,
        under the bundle's calibration name. */
    virtual void submitAfterUploads (const juce::String& calibrationName) = 0;
    virtual void pushUploadProgress() = 0;
};
} // namespace RezovErizo::Wizard
