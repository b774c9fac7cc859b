#pragma once

#include "wizard/resume/imported_positions_rebuild_host.h"
#include "wizard/upload/request_workers.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class ResumeFlow;
class WizardDebugLogger;
struct WizardState;

/** The positions a resumed measurement already holds, rebuilt from the service's
    upload-wav-manifest so that new positions number after them and nothing is overwritten.

    A rebuild runs only while a resume or fork is in force with a usable measurement id. With no
    stored recordings the positions are sent as they are; with no enabled speaker they are
    dropped. Otherwise the manifest is fetched, once at a time; its answer is taken only while it
    carries the newest rebuild generation of the resume flow (a later rebuild, a trim or the
    flow's end make a running one stale) and the same measurement is still resumed.

    Threads: every member belongs to the message thread; no lock. The manifest worker holds
    copies only and posts its answer back with a weak reference to this object. The host, the
    resume flow (which keeps the rebuild's generation and whether one runs) and the wizard state
    outlive this object. */
class ImportedPositionsRebuild
{
public:
    using Host = ImportedPositionsRebuildHost;

    /** What the manifest worker posts back. */
    struct ManifestResult
    {
        int generation = 0;
        juce::String measurementId;
        juce::StringArray names; // in the service's order
        bool ok = false;
        int channelCount = 0;
        juce::Array<int> enabledChannels;
        int existingFileCount = 0;
    };

    /** requestLog: where the manifest request logs (may be null). */
    ImportedPositionsRebuild (Host& host, ResumeFlow& resumeFlow, const WizardState& wizardState, WizardDebugLogger* requestLog);

    /** The page's "rebuildResumeImportedPositions": starts a rebuild and completes at once. */
    void nativeRebuildResumeImportedPositions (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion);
    /** Starts a rebuild (also when a position cannot be recorded without the list). */
    void start();
    /** The manifest's answer: the positions rebuilt from it, or kept when it names no whole
        rounds; an answer overtaken or of another measurement changes nothing. */
    void applyManifest (const ManifestResult& result);

private:
    void pushPositions();

    Host& host;
    ResumeFlow& resumeFlow;
    const WizardState& wizardState;
    WizardDebugLogger* requestLog;

    // The request threads log into the logger, so they end with this object.
    RequestWorkers requests;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ImportedPositionsRebuild)
    JUCE_DECLARE_NON_COPYABLE (ImportedPositionsRebuild)
};
} // namespace RezovErizo::Wizard
