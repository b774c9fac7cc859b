#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What a nearfield row's re-measure shadow (GeoRowRemeasureShadow) reaches of the rest of the
    wizard: the log, the stream the Left timing reference was taken on, the session's Geo folder
    and the session files' offline rows and arrivals sidecar. The page controller implements it.
    Every member is called on the message thread only. */
class GeoRowRemeasureShadowHost
{
public:
    virtual ~GeoRowRemeasureShadowHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The start count of the last stream seen. */
    virtual int streamEpoch() const = 0;
    /** The session's "Geo" folder (made when missing). */
    virtual juce::File geoFolder() = 0;
    /** Drops the offline rows recorded for this local file. */
    virtual void removeOfflineRows (const juce::String& localPath) = 0;
    /** Writes the arrivals sidecar when it changed. */
    virtual void writeArrivalsSidecar() = 0;
};
} // namespace RezovErizo::Wizard
