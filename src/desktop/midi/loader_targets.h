#pragma once

#include <memory>

class RezovErizoProcessor;

namespace velko::vasq
{
/** The hosted correction processor as MIDI control reads and drives it: the gain limit, the
    bypass, dim and mute states, the volume, bypass, dim and mute setters (each records its own
    host change gesture and publishes to linked instances) and the recall of a snapshot slot.
    Message thread only. */
class LoaderTargets
{
public:
    virtual ~LoaderTargets() = default;

    virtual bool gainLimitOn() const = 0;
    virtual bool bypassOn() const = 0; // the bypass parameter at 0.5 or more
    virtual bool dimOn() const = 0;
    virtual bool muted() const = 0;
    /** A linear gain, capped at 1.0 while the gain limit is on. */
    virtual void setVolumeWithGesture (float gain) = 0;
    virtual void setBypassWithGesture (bool on) = 0;
    virtual void setDimWithGesture (bool on) = 0;
    virtual void setMuteAndPublish (bool on) = 0;
    virtual void snapshotBeginRecallAs (int slot, bool fromLinked) = 0;
};

/** The targets of a RezovErizoProcessor, over its core. Each change runs as a user edit for
    the linked instances, as the knob's do. */
std::unique_ptr<LoaderTargets> makeProcessorTargets (RezovErizoProcessor& processor);
} // namespace velko::vasq
