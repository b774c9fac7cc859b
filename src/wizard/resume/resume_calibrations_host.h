#pragma once

#include "wizard/resume/speaker_groups.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** What the calibrations of a resumed measurement (ResumeCalibrations) reach of the rest of
    the wizard: the page and the log, the sign-in with the service's address, and the
    session's speakers and groups. The page controller implements it
    (resume_calibration_hooks.cpp). Every member is called on the message thread only. */
class ResumeCalibrationsHost
{
public:
    virtual ~ResumeCalibrationsHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    virtual bool isSignedIn() const = 0;
    /** The current access token after a refresh when needed; empty when none is usable. */
    virtual juce::String signInToken() = 0;
    /** The service's base address. */
    virtual juce::String serviceBaseAddress() const = 0;

    /** The session's speaker table as outputs, one per row. */
    virtual const std::vector<SpeakerOutput>& speakerTable() const = 0;
    /** The session's groups become these (by physical output). */
    virtual void setSpeakerGroups (std::vector<SpeakerGroup> groups) = 0;
    virtual void setUseThxCrossovers (bool use) = 0;
    /** Tells the page the session's groups. */
    virtual void pushSpeakerGroups() = 0;
};
} // namespace RezovErizo::Wizard
