#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/sensitivity_band.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
// The microphone sensitivity test: every enabled loudspeaker plays pink noise for one second in
// turn at headroomGain while the input level listener keeps the loudest peak; then the page gets
// the peak, its verdict against the target band and the gain change to the band's target.
// Message thread: the natives, the delayed steps and the listener that raises the peak.

namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr int stepMs = 1000;

bool enabledRow (const WizardState::SpeakerTable& table, int row)
{
    return row >= 0 && row < (int) table.enabled.size() && table.enabled[(size_t) row];
}

/** The first enabled row from `from` on, or -1. */
int nextEnabledRow (const WizardState::SpeakerTable& table, int from)
{
    for (int row = std::max (0, from); row < table.rows(); ++row)
        if (enabledRow (table, row))
            return row;
    return -1;
}
} // namespace

void WebWizardController::nativeTestSensitivity (const juce::Array<juce::var>&, Completion completion)
{
    // The page's headroom argument is ignored: the noise plays at headroomGain.
    auto& c = capture;
    c.sensitivityTestActive = true;
    c.sensitivityPeakDb = -100.0f;
    c.sensitivitySpeakerIndex = 0;
    const int mic = wizardState.micInputChannel;
    if (mic < 0)
    {
        c.sensitivityTestActive = false;
        log (Log::warning, juce::String::fromUTF8 ("WebWizard: testSensitivity ignored \xe2\x80\x94 no microphone input selected"));
        completion (juce::var());
        return;
    }
    // The level monitor's start (metering and the spectrum, which the page shows during the
    // test); the page's own monitor, when it runs, is left as it is, and the
    // levelMonitorActive flag stays the page's.
    if (! c.levelMonitorActive)
        startLevelMonitoring (mic);

    const int first = nextEnabledRow (wizardState.speakerTable, 0);
    if (first >= 0)
    {
        // Without an enabled loudspeaker nothing plays and the test stays marked as running
        // until "stopTestTone", so that a geometry test sweep cannot start over it.
        c.sensitivitySpeakerIndex = first;
        startIdentifyTone (first);
        startTimer (pollIntervalMs);
        scheduleSensitivityStep();
    }
    else
    {
        c.sensitivitySpeakerIndex = wizardState.speakerTable.rows();
    }
    completion (juce::var());
}

void WebWizardController::nativeStopTestTone (const juce::Array<juce::var>&, Completion completion)
{
    if (capture.sensitivityTestActive)
    {
        capture.sensitivityTestActive = false;
        releaseTestTone();
        stopTimerIfIdle();
    }
    completion (juce::var());
}

void WebWizardController::scheduleSensitivityStep()
{
    juce::Timer::callAfterDelay (stepMs, [self = juce::WeakReference<WebWizardController> (this)] {
        if (auto* controller = self.get())
            controller->advanceSensitivityTest();
    });
}

void WebWizardController::advanceSensitivityTest()
{
    auto& c = capture;
    if (! c.sensitivityTestActive)
        return;
    const auto& table = wizardState.speakerTable;
    const int next = nextEnabledRow (table, c.sensitivitySpeakerIndex + 1);
    if (next >= 0)
    {
        c.sensitivitySpeakerIndex = next;
        if (testToneGenerator != nullptr)
            testToneGenerator->setOutputChannel (next); // the noise moves there at once
        scheduleSensitivityStep();
        return;
    }
    c.sensitivitySpeakerIndex = table.rows();
    releaseTestTone();
    c.sensitivityTestActive = false;
    stopTimerIfIdle();
    pushToJS ("onSensitivityResult", buildSensitivityResult());
}

juce::var WebWizardController::buildSensitivityResult() const
{
    const auto band = SensitivityBand::forPair (isTwoDevicePair());
    const float peak = capture.sensitivityPeakDb;
    auto result = juce::var (new juce::DynamicObject());
    auto* o = result.getDynamicObject();
    o->setProperty ("peak", peak);
    o->setProperty ("feedback", band.verdict (peak));
    o->setProperty ("gain_delta_db", band.gainDeltaDb (peak));
    o->setProperty ("band_min_dbfs", band.minDbfs);
    o->setProperty ("band_max_dbfs", band.maxDbfs);

    // The microphone facts of the input-level info: a UMIK is named so; its OS level is
    // reported only when the service allows the SPL anchor.
    const auto& selection = wizardState.deviceSelection;
    const auto inputName = selection.inputDeviceName.isNotEmpty() ? selection.inputDeviceName : selection.deviceName;
    const bool umik = inputName.containsIgnoreCase ("umik");
    o->setProperty ("umik", umik);
    juce::var level;
    if (umik && capture.splAnchorAllowed)
    {
        const auto reading = deviceManager.readOsInputLevel (inputName, wizardState.micInputChannel, selection.aggregate);
        level = juce::var (new juce::DynamicObject());
        auto* l = level.getDynamicObject();
        l->setProperty ("readable", reading.readable);
        l->setProperty ("platform", reading.platform);
        if (reading.readable)
        {
            l->setProperty ("gain_stage", reading.element.isNotEmpty() ? reading.element : reading.gainStage);
            if (std::isfinite (reading.db))
                l->setProperty ("db", reading.db);
            if (std::isfinite (reading.minDb))
                l->setProperty ("min_db", reading.minDb);
            if (std::isfinite (reading.maxDb))
                l->setProperty ("max_db", reading.maxDb);
        }
        else
        {
            l->setProperty ("reason", reading.reason);
        }
    }
    o->setProperty ("level", level);
    return result;
}
} // namespace RezovErizo::Wizard
