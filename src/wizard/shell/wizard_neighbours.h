#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the page controller needs of the objects the wizard application owns and hands
    to it. Each is a narrow interface, so that the controller's parts can be built and
    tried before (and without) the real objects; the application passes the real ones.
    All are called on the message thread unless a member says otherwise. */

/** The wizard's audio device layer. The controller installs its callbacks here once the
    measurement session is built. */
class WizardAudioDeviceManager
{
public:
    virtual ~WizardAudioDeviceManager() = default;
};

/** The sweep signals shared by the measurement objects. */
class SweepResourceManager
{
public:
    virtual ~SweepResourceManager() = default;
};

/** The measurement upload queue, as far as sign-in touches it. */
class UploadManager
{
public:
    virtual ~UploadManager() = default;

    /** Binds the pending-upload manifest to an account; empty: to none. */
    virtual void setManifestOwner (const juce::String& accountEmail) = 0;

    /** Releases an upload thread parked until a sign-in, failing the upload in flight
        and keeping the rest of the queue; nothing when no thread is parked. */
    virtual void abortAuthPark() = 0;

    /** The upload thread is parked until a sign-in. */
    virtual bool isParkedForAuth() const = 0;

    /** Wakes a parked upload thread once a sign-in is back. */
    virtual void resumeAfterAuth() = 0;
};

/** The wizard's state shared by the application and the controller; its fields come
    with the screens that use them. */
struct WizardState
{
};
} // namespace RezovErizo::Wizard
