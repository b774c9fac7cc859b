#pragma once

// What the nearfield row tests on the faked session share: a row set up part-way through its
// plays, as the row sequence leaves it between two plays.

#include "../../wizard/shell/faked_session_controller.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include <cmath>

namespace RezovErizo::Testing
{
class GeoRowFixture : public FakedSessionController
{
protected:
    /** A row parked at `parked` with plays parked first then the others, at the given play,
        on one device (single_clock) unless twoDevices: limit 6 dB, headroom -20 dB (trim
        ceiling 6 dB), every cross play at +3 dB. */
    void row (int parked, juce::Array<int> plays, int index, bool multiTake = true, bool twoDevices = false)
    {
        runOnMessageThread ([&] {
            state.deviceSelection.split = twoDevices;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = twoDevices ? "Speakers" : "Mic";
        });
        onController ([&] (Wizard::WebWizardController& c) {
            auto& capture = ControllerProbe::captureState (c);
            ControllerProbe::geoCapture (c).geoRowInProgress = true;
            capture.multiTakeSessionMode = multiTake;
            ControllerProbe::geoCapture (c).geoPlays = plays;
            ControllerProbe::geoCapture (c).geoPlayIndex = index;
            ControllerProbe::geoCapture (c).geoParkedChannel = parked;
            ControllerProbe::geoCapture (c).geoCrossLimitDb = 6.0f;
            capture.headroomGain = 0.1f;
            ControllerProbe::geoCapture (c).geoPlayTrimDb.assign (3, 3.0f);
            ControllerProbe::geoCapture (c).geoSuggestedTrimDb.assign (3, std::nanf (""));
        });
    }
};
} // namespace RezovErizo::Testing
