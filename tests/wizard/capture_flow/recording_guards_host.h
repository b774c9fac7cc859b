/*
 * Lets a test play the host that the capture guards query and command. The queries return public
 * fields that the test writes directly, while the requests append lines to one shared list, so the
 * order across logs, refreshes and pushes can be compared as a whole. take() hands that list over
 * and leaves it empty, which keeps the calls of one step apart from those of the next.
 */
#pragma once

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/stream_map_source.h"
#include "wizard/capture_flow/capture_guards_host.h"
#include "wizard/device_selection/session_rate_info.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
/** Records every request that does something, in order, one line each (a log line with its
    level); the device's and the session's facts are the test's. */
struct RecordingGuardsHost final : Wizard::CaptureGuardsHost
{
    void log (int level, const juce::String& message) override
    {
        // Any level other than error or warning is tagged info, so a new level would show up as
        // info here.
        const char* tag = level == Wizard::WizardDebugLogger::error ? "error " : level == Wizard::WizardDebugLogger::warning ? "warn " : "info ";
        calls.push_back (tag + message.toStdString());
    }
    void followStreamStart() override { calls.push_back ("followStream"); }
    // Only noted: rates stays as the test set it, so a test that wants a changed snapshot after
    // the refresh writes the field itself.
    void refreshDeviceRateSnapshot() override { calls.push_back ("refreshRates"); }
    const Wizard::DeviceRateSnapshot& deviceRates() const override { return rates; }
    bool deviceReopenPending() const override { return reopenPending; }
    bool deviceLost() const override { return lost; }
    int effectiveSessionRate() const override { return sessionHz; }
    bool resumeExpectsRate() const override { return resumeRate; }
    bool twoDevicePair() const override { return pair; }
    Wizard::StreamEpoch currentEpoch() const override { return epoch; }
    bool pairOpen() const override { return open; }
    // With passedEpoch empty, as it is by default, no epoch counts as passed.
    bool clockCheckPassed (const Wizard::StreamEpoch& asked) const override { return passedEpoch.has_value() && asked == *passedEpoch; }
    bool clockGatePassMissing() const override { return passMissing; }
    bool processingBusy() const override { return processing; }
    bool speakerRemovalInFlight() const override { return removing; }
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd " + reason.toStdString()); }
    void pushSessionRateState (bool force) override { calls.push_back (force ? "rateState forced" : "rateState"); }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    Wizard::DeviceRateSnapshot rates { 48000.0, 48000.0, 48000.0, true };
    Wizard::StreamEpoch epoch { 7, 3, 1, 2 };
    std::optional<Wizard::StreamEpoch> passedEpoch;
    bool reopenPending = false, lost = false, resumeRate = false, pair = false, open = true, passMissing = false;
    bool processing = false, removing = false;
    int sessionHz = 48000;
};
} // namespace RezovErizo::Testing
