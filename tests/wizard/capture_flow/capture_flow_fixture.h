#pragma once

// What the capture flow's page-function tests share: the headless controller with the
// session's recording fakes, and the names their cases use.

#include "../../wizard/shell/faked_session_controller.h"

namespace RezovErizo::Testing
{
class CaptureFlowTest : public FakedSessionController
{
protected:
    using WebWizardController = Wizard::WebWizardController;
    using Probe = ControllerProbe;

    /** Text written with UTF-8 escapes, as the log lines with dashes are. */
    static juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
};
} // namespace RezovErizo::Testing
