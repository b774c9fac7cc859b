#pragma once

#include "plugin/cloud/local_calibration_files.h"
#include "plugin/ui/page_events.h"

namespace RezovErizo
{
class CalibrationLoadFlow;
class PageNotices;

/** This instance's page as the page sign-in and the calibration library send to it: the
    page attached to the instance's notices (an editor showing its web view), or none.

    Threads: the message thread, as PageEvents. */
class InstancePageEvents final : public PageEvents
{
public:
    explicit InstancePageEvents (PageNotices& pageNotices) : notices (pageNotices) {}

    bool isPageOpen() const override;
    void sendEvent (const juce::String& event, const juce::var& payload) override;
    void pushState() override;
    void showWarningDialog (const juce::String& title, const juce::String& message) override;
    void showCalibrationGateBlocked (const juce::String& reason) override;

private:
    PageNotices& notices;
};

/** The calibration library's loads through this instance's load flow: as the user's own
    loads, with progress shown, under no calibration id.

    Threads: the message thread. */
class InstanceUserLoads final : public UserCalibrationLoads
{
public:
    explicit InstanceUserLoads (CalibrationLoadFlow& flow) : loadFlow (flow) {}

    void cancelLoadsForUserChoice() override;
    void beginUserLoad (const juce::File& file, std::function<void (juce::Result)> done) override;

private:
    CalibrationLoadFlow& loadFlow;
};
} // namespace RezovErizo
