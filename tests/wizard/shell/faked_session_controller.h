#pragma once

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"

#include "wizard/localization/live_localization.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/shell/page_navigator.h"

#include <gtest/gtest.h>

#include <functional>

namespace RezovErizo::Testing
{
/** A headless controller whose session objects are the recording fakes, with a logger. Everything the
    test does with the controller goes through `onController` (the message thread). */
class FakedSessionController : public ::testing::Test, protected HeadlessWizardController
{
protected:
    FakedSessionController() : HeadlessWizardController (Config { true, true, true }) {}

    /** Live localization's run state (the message thread's, like the rest). */
    Wizard::LiveLocateRun& liveLocateRun() { return ControllerProbe::liveLocateRun (*controller); }

    void onController (const std::function<void (Wizard::WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*controller); });
    }

    /** Waits until no DSP job of the controller runs, then runs what the jobs posted. */
    void waitForDspJobs()
    {
        ASSERT_TRUE (waitUntil ([this] {
            bool idle = false;
            onController ([&] (Wizard::WebWizardController& c) { idle = ! ControllerProbe::dspJobs (c).busy(); });
            return idle;
        }, 60000));
        flushMessages();
    }

    /** Runs the poll's tick as the timer would. */
    void tick (int count = 1)
    {
        onController ([count] (Wizard::WebWizardController& c) {
            for (int i = 0; i < count; ++i)
                c.timerCallback();
        });
    }

    /** A loopback timing reference in force on a split rig ("Mic" in, "Speakers" out), the
        engine enabled on output 6 and input 1, which no speaker or microphone uses. */
    void useLoopbackOnSplitRig()
    {
        onController ([this] (Wizard::WebWizardController& c) {
            state.deviceSelection.split = true;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = "Speakers";
            ControllerProbe::timingState (c).useLoopback = true;
            ControllerProbe::timingState (c).loopbackOutputChannel = 6;
            ControllerProbe::timingState (c).loopbackInputChannel = 1;
            parts.loopback->setEnabled (true);
        });
    }

    /** The start-offset capture ended with this outcome: its result is held back for the
        queued sweep notices, or it reached the page and the log (reason is the outcome's word). */
    bool startOffsetEndedWith (int code, const char* reason, const juce::String& detail)
    {
        bool held = false;
        onController ([&] (Wizard::WebWizardController& c) {
            const auto& pending = ControllerProbe::startOffset (c).pending;
            held = pending.present && pending.code == code && pending.detail == detail;
        });
        return held
               || logLines().contains ("WebWizard: start-offset capture result - reason \"" + juce::String (reason) + "\""
                                       + (detail.isEmpty() ? juce::String() : " (" + detail + ")"));
    }

    void page (int number)
    {
        onController ([number] (Wizard::WebWizardController& c) { ControllerProbe::handlePageChanged (c, number); });
    }
};
} // namespace RezovErizo::Testing
