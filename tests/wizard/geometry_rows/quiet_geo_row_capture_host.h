#pragma once

#include "wizard/geometry_rows/geo_row_capture_host.h"

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A row capture's host for the tests of the row's neighbours: no engine and a single-take
    view, so that the level decision after certification stays out of the way. It does
    nothing else, except that it notes the row's finish and roll-back in calls when given one. */
struct QuietGeoRowCaptureHost final : Wizard::GeoRowCaptureHost
{
    QuietGeoRowCaptureHost() = default;
    explicit QuietGeoRowCaptureHost (std::vector<std::string>& callsToUse) : calls (&callsToUse) {}

    void log (int, const juce::String&) override {}
    void pushToPage (const juce::String&, const juce::var&) override {}
    void pushToPage (const juce::String&) override {}
    float headroomGain() const override { return 0.1f; }
    bool multiTakeSession() const override { return false; }
    bool twoDevicePair() const override { return false; }
    bool engineAvailable() const override { return false; }
    const juce::AudioBuffer<float>* engineRecording() const override { return nullptr; }
    double deviceRateHz() const override { return 0.0; }
    void setDecisionHighPass (double) override {}
    void allowLongBaseline() override {}
    ClockGateRefusal refuseIfClockGateMissing() override { return {}; }
    void routeLoopbackThroughPair() override {}
    bool startPlayCapture (int, const Wizard::GeoSweepSpec&, int, float) override { return false; }
    void beginTakeSet() override {}
    void applyRecordingBandHighPass (double) override {}
    void commitMultiTakeCapture (int) override {}
    void saveRecording (int, std::function<void()>) override {}
    void resetTakeAnalysisState() override {}
    void finishRow() override { note ("finishRow"); }
    void rollBackRow() override { note ("rollBack"); }
    void pushSweepProcessing (const juce::String&) override {}
    void archiveGeoRecords (int) override {}
    void armInputSilenceWatch() override {}
    void disarmInputSilenceWatch() override {}
    void startPoll (int) override {}

private:
    void note (const char* call)
    {
        if (calls != nullptr)
            calls->push_back (call);
    }

    std::vector<std::string>* calls = nullptr;
};
} // namespace RezovErizo::Testing
