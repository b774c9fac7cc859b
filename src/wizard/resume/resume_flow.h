#pragma once

#include "wizard/resume/resume_context.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
/** A resumed or forked stored measurement as the session follows it: what the stored
    measurement expects of the new session (its ResumeContext, filled in by the adoption
    and corrected by the recovery checks), and what its stored positions and files leave
    for the next captures: whether the stored file names are known, the rebuild of the
    imported positions from the service's list, and whether nearfield channels were
    measured. The adopted measurement's stored positions themselves live with the capture
    state's recorded positions, marked imported.

    Threads: every member belongs to the message thread; no lock. A rebuild's worker only
    carries the generation that beginPositionRebuild handed out, and its answer is checked
    against it here. */
class ResumeFlow
{
public:
    ResumeFlow() = default;

    /** The resume or fork in force; its mode is empty while none is. */
    const ResumeContext& context() const noexcept { return resume; }
    bool isActive() const noexcept { return resume.isActive(); }

    /** An adoption starts: the adopted measurement is not submitted yet. Returns the record
        the adoption fills in as it reads the stored measurement. */
    ResumeContext& beginAdoption() noexcept;
    /** The recovery checks' corrections of the stored measurement's facts. */
    void setExpectedSampleRate (int rateHz) noexcept { resume.expectedSampleRate = rateHz; }
    void setExistingFileCount (int count) noexcept { resume.existingFileCount = count; }
    /** The flow ended: no resume or fork is in force, and nothing it measured is left. */
    void end();

    /** Stored files are reported but their names could not be read. */
    bool serverFileListUnknown() const noexcept { return state.serverFileListUnknown; }
    void setServerFileListUnknown (bool unknown) noexcept { state.serverFileListUnknown = unknown; }

    /** Nearfield channels of the adopted measurement were measured. */
    bool hasGeoMeasuredChannels() const noexcept { return state.resumeHasGeoMeasuredChannels; }
    void setHasGeoMeasuredChannels (bool measured) noexcept { state.resumeHasGeoMeasuredChannels = measured; }

    // The rebuild of the imported positions from the service's list of recordings.
    bool positionRebuildInFlight() const noexcept { return state.positionRebuildInFlight; }
    /** A rebuild starts; its answer must carry the returned generation. */
    int beginPositionRebuild() noexcept;
    /** The rebuild's worker could not be started. */
    void positionRebuildNotStarted() noexcept { state.positionRebuildInFlight = false; }
    /** The answer of a rebuild of this generation arrived: false (and nothing changes) when
        a later rebuild or a drop overtook it. */
    bool acceptPositionRebuild (int generation) noexcept;
    /** A rebuild still running lands stale. */
    void dropPositionRebuild() noexcept;

private:
    friend struct Testing::ControllerProbe;

    struct State
    {
        bool serverFileListUnknown = false;
        bool positionRebuildInFlight = false;
        int positionRebuildGeneration = 0; // a rebuild result of another generation is dropped
        bool resumeHasGeoMeasuredChannels = false;
        bool resumedMeasurementSubmitted = false;
    };

    ResumeContext resume;
    State state;

    JUCE_DECLARE_NON_COPYABLE (ResumeFlow)
};
} // namespace RezovErizo::Wizard
