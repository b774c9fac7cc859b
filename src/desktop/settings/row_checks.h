#pragma once

#include "desktop/settings/row_rules.h"

/* The checks over the whole set of rows that the page shows, and a row's status beside what the
   engine reports. Plain value logic: the page state fills the context from the settings rows. */

namespace velko::vasq
{
/** The check of one row within the whole set. */
struct RowCheck
{
    juce::String id;
    RowResolution resolution;
    bool active = false; // resolved, and for a source row also enabled
};

struct RowCheckResult
{
    std::vector<RowCheck> sources;
    std::vector<RowCheck> outputs;
    juce::String overallText; // how many rows can't run, or that there is no source
};

/** What the engine reports, as a row's status reads it. */
struct RowRunState
{
    bool running = false;
    bool waiting = false;
    juce::String message;
    juce::String failedKey; // the row the engine's failure concerns
};

/** Judges the rows as a whole set: each source resolved, clashing rows refused (one id twice, a
    second system source, a second hardware input, a second output), the output by its own rules. */
RowCheckResult checkRows (const RowDeviceContext& context);

/** A row's status word ("refused", "incomplete", "disabled", "waiting", "running", "idle") and
    text, from its check and what the engine reports. */
std::pair<juce::String, juce::String> rowStatus (const juce::String& refusal, const RowResolution& resolution,
                                                 bool needsDevice, bool enabled, const juce::String& rowKey,
                                                 bool sourceRunning, const RowRunState& run);

/** The page word of a device mode: "own", "output", "none". */
juce::String sourceDeviceModeName (SourceDeviceMode mode);
} // namespace velko::vasq
