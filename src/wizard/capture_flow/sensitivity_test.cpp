#include "wizard/capture_flow/sensitivity_test.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/sensitivity_band.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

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

SensitivityTest::SensitivityTest (Host& hostToUse, const WizardState& state, MicrophoneInput& microphoneToUse)
    : host (hostToUse), wizardState (state), microphone (microphoneToUse)
{
}

void SensitivityTest::nativeTestSensitivity (const juce::Array<juce::var>&, Completion completion)
{
    // The page's headroom argument is ignored: the noise plays at headroomGain.
    auto& c = run;
    c.sensitivityTestActive = true;
    c.sensitivityPeakDb = -100.0f;
    c.sensitivitySpeakerIndex = 0;
    const int mic = wizardState.micInputChannel;
    if (mic < 0)
    {
        c.sensitivityTestActive = false;
        host.log (Log::warning, juce::String::fromUTF8 ("WebWizard: testSensitivity ignored \xe2\x80\x94 no microphone input selected"));
        completion (juce::var());
        return;
    }
    // The level monitor's start (metering and the spectrum, which the page shows during the
    // test); the page's own monitor, when it runs, is left as it is, and the
    // levelMonitorActive flag stays the page's.
    if (! microphone.state().levelMonitorActive)
        microphone.startLevelMonitoring (mic);

    const int first = nextEnabledRow (wizardState.speakerTable, 0);
    if (first >= 0)
    {
        // Without an enabled loudspeaker nothing plays and the test stays marked as running
        // until "stopTestTone", so that a geometry test sweep cannot start over it.
        c.sensitivitySpeakerIndex = first;
        host.startTone (first);
        host.keepPolling();
        scheduleStep();
    }
    else
    {
        c.sensitivitySpeakerIndex = wizardState.speakerTable.rows();
    }
    completion (juce::var());
}

void SensitivityTest::nativeStopTestTone (const juce::Array<juce::var>&, Completion completion)
{
    if (run.sensitivityTestActive)
    {
        run.sensitivityTestActive = false;
        host.releaseTone();
        host.stopPollingIfIdle();
    }
    completion (juce::var());
}

void SensitivityTest::scheduleStep()
{
    host.afterDelay (stepMs, [this] { advance(); });
}

void SensitivityTest::noteLevel (float levelDb)
{
    if (run.sensitivityTestActive && levelDb > run.sensitivityPeakDb)
        run.sensitivityPeakDb = levelDb;
}

void SensitivityTest::advance()
{
    auto& c = run;
    if (! c.sensitivityTestActive)
        return;
    const auto& table = wizardState.speakerTable;
    const int next = nextEnabledRow (table, c.sensitivitySpeakerIndex + 1);
    if (next >= 0)
    {
        c.sensitivitySpeakerIndex = next;
        host.moveTone (next); // the noise moves there at once
        scheduleStep();
        return;
    }
    c.sensitivitySpeakerIndex = table.rows();
    host.releaseTone();
    c.sensitivityTestActive = false;
    host.stopPollingIfIdle();
    host.pushToPage ("onSensitivityResult", buildResult());
}

juce::var SensitivityTest::buildResult() const
{
    const auto band = SensitivityBand::forPair (host.twoDevicePair());
    const float peak = run.sensitivityPeakDb;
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
    if (umik && host.splAnchorAllowed())
    {
        const auto reading = host.readOsInputLevel (inputName, wizardState.micInputChannel, selection.aggregate);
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
