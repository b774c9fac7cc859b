#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/audio/capture/sweep_source.h"

#include <memory>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Makes the measurement sweeps: one generated take of a sweep profile row per capture.

    Threads: message thread. The source it returns belongs to the caller. */
class SweepResourceManager
{
public:
    /** logger may be null: nothing is logged then. */
    explicit SweepResourceManager (WizardDebugLogger* logger);
    virtual ~SweepResourceManager() = default;

    /** The sweep for integer rate R: the profile's take (a multi-take session), else R's
        single-sweep row. None for a rate outside the six table rates and for a profile
        of another rate. */
    virtual std::unique_ptr<ISweepSource> getSweepSource (int rate, const MultiTakeProfile* profile);

private:
    void log (int level, int channel, const juce::String& text) const;

    WizardDebugLogger* const logger; // not owned, may be null
};
} // namespace RezovErizo::Wizard
