#pragma once

#include "wizard/capture_processing/recorded_position.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the rebuild of a resumed measurement's imported positions (ImportedPositionsRebuild)
    reaches of the rest of the wizard: the page and the log, the service's address and the
    sign-in token, the session's recorded positions with their numbering and their arrivals
    entries, the upload grid, and the stored sidecars read again after a rebuild. The page
    controller implements it (imported_positions_hooks.cpp). Every member is called on the
    message thread only. */
class ImportedPositionsRebuildHost
{
public:
    virtual ~ImportedPositionsRebuildHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** The service's base address. */
    virtual juce::String serviceBaseAddress() const = 0;
    /** The current access token after a refresh when needed; empty when none is usable. */
    virtual juce::String signInToken() = 0;

    /** The session's finished listening positions, oldest first, with the resumed
        measurement's stored ones (imported). */
    virtual juce::Array<RecordedPosition>& recordedPositions() = 0;
    /** The newest position's display index and the last stable id handed out. */
    virtual void setPositionNumbering (int positionCount, int lastStableId) = 0;
    /** The listening positions' entries of the session's arrivals sidecar. */
    virtual juce::Array<juce::var>& positionArrivals() = 0;
    /** New captures are numbered past the stored recording of this ordinal. */
    virtual void keepUploadGridPast (int ordinal) = 0;
    /** The measurement's stored envelopes and arrivals layout are read again (both not ready
        until then). */
    virtual void hydrateStoredSidecars (const juce::String& measurementId) = 0;
};
} // namespace RezovErizo::Wizard
