#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/shell/wizard_pages.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/rate_panel.h"

namespace RezovErizo::Wizard
{
// The pair re-entry: a pair open run again one message-loop turn later, after the clock gate
// or the rate panel asked for it. Message thread.

void WebWizardController::postPairReentry (ClockGateContext context, double rateHz, double secondRateHz)
{
    juce::WeakReference<WebWizardController> weak (this);
    deviceRecovery->pairReopenChain().post ([weak, context, rateHz, secondRateHz] {
        auto* controller = weak.get();
        if (controller == nullptr)
            return;
        const auto& timing = controller->timing;
        if (context == ClockGateContext::SampleRateCheck)
        {
            if (controller->getCurrentPage() != Pages::sampleRateCheck)
                return;
            // Restored on every way out, an exception included.
            struct Restore
            {
                SessionTiming& owner;
                bool previous;
                ~Restore() { owner.setPairReentryActive (previous); }
            } restore { *controller->sessionTiming, controller->sessionTiming->setPairReentryActive (true) };
            controller->parts->ratePanel->reacquire (true, rateHz, secondRateHz);
            return;
        }
        if (timing.lastSplitInputName.isEmpty() || timing.lastSplitOutputName.isEmpty())
            return;
        controller->deviceSelection->selectSplitDevices (timing.lastSplitInputName, timing.lastSplitOutputName,
                                              rateHz > 0.0 ? rateHz : timing.lastSplitRateHz);
    });
}
} // namespace RezovErizo::Wizard
