// A stored measurement adopted as the live session (the reopen answer of a resume or a
// fork's clone record): what of the previous session it drops, and what of the stored one
// it takes in, against the stand-in service.

#include "job_service_fixture.h"
#include "wizard/resume/resume_adoption.h"
#include "wizard/clock/session_timing.h"
#include "wizard/upload/session_upload.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Probe = ControllerProbe;

class AdoptionStepsTest : public JobServiceTest
{
protected:
    static juce::var record (const char* deviceInfo)
    {
        const auto meta = juce::JSON::parse (juce::String (R"({"sampling_rate": 48000, "measurement_name": "Den",
            "speaker_names": ["Left", "Right"], "speaker_channels": [0, 1], "device_info": )") + deviceInfo + "}");
        auto* object = new juce::DynamicObject();
        object->setProperty ("meta", meta);
        object->setProperty ("measurement_id", "m-9");
        object->setProperty ("measurement_name", "Den");
        object->setProperty ("existing_file_count", 0);
        return juce::var (object);
    }

    /** The previous session: a Left reference, an applied cross-session offset, takes held, removal marks. */
    void previousSession()
    {
        runOnMessageThread ([&] {
            auto& ctl = *wizard->controller;
            auto& timing = Probe::timingState (ctl);
            timing.leftFiducialEstablished = true;
            timing.timingReferenceMode = "nearfield_left";
            timing.timingReferenceSet = true;
            timing.crossSessionOffsetApplied = true;
            timing.crossSessionOffset = 12.0;
            Probe::captureState (ctl).positionChannelsStarted = true;
            Probe::captureState (ctl).positionChannels.add (0);
            for (auto& slot : Probe::metadataInputs (ctl).micCal)
                slot.removal = true;
        });
    }
};

TEST_F (AdoptionStepsTest, TheStoredReferenceIsTakenInAndNothingOfThePreviousSessionIsInherited)
{
    previousSession();
    runOnMessageThread ([&] {
        Probe::adoptMeasurementSession (*wizard->controller,
                                        record (R"({"interface": "Studio", "timing_reference": {"mode": "loopback", "level_dbfs": -6,
                                                     "original": {"mode": "nearfield_left"}}})"),
                                        "resume", "m-9");
    });
    runOnMessageThread ([&] {
        auto& ctl = *wizard->controller;
        const auto& timing = Probe::timing (ctl);
        // The stored reference, without the stored session's own history.
        EXPECT_EQ (juce::JSON::toString (timing.canonicalTimingReference, true), R"({"mode": "loopback", "level_dbfs": -6})");
        EXPECT_FALSE (timing.canonicalLeftReferenceHeld);
        EXPECT_FALSE (timing.timingReferenceSet);
        // The Left reference of this session must be measured again; the offset is gone everywhere.
        EXPECT_FALSE (timing.leftFiducialEstablished);
        EXPECT_EQ (timing.timingReferenceMode, "");
        EXPECT_FALSE (timing.crossSessionOffsetApplied);
        EXPECT_EQ (timing.crossSessionOffset, 0.0);
        // Takes held for a commit belonged to the previous session.
        EXPECT_FALSE (Probe::captureState (ctl).positionChannelsStarted);
        EXPECT_TRUE (Probe::captureState (ctl).positionChannels.isEmpty());
        EXPECT_EQ (Probe::selectedMeasurementId (ctl), "m-9");
        for (const auto& slot : Probe::metadataInputs (ctl).micCal)
            EXPECT_FALSE (slot.removal);
    });
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 (
                   "WebWizard: invalidated the Left nearfield timing reference and the cross-session offset \xe2\x80\x94 "
                   "a resume/fork adopted a new session (R_this must be measured by this session, not inherited)")),
               1);
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: resume/fork session format = "), 1);
}

TEST_F (AdoptionStepsTest, AStoredMeasurementWithoutAReferenceLeavesNone)
{
    for (const char* deviceInfo : { R"({"interface": "Studio"})", R"({"interface": "Studio", "timing_reference": "loopback"})", "null" })
    {
        SCOPED_TRACE (deviceInfo);
        runOnMessageThread ([&] {
            Probe::timingState (*wizard->controller).canonicalTimingReference = juce::JSON::parse (R"({"mode": "nearfield_left"})");
            Probe::adoptMeasurementSession (*wizard->controller, record (deviceInfo), "fork", "m-1");
        });
        runOnMessageThread ([&] { EXPECT_TRUE (Probe::timing (*wizard->controller).canonicalTimingReference.isVoid()); });
    }
    // Nothing was established, so nothing was invalidated.
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: invalidated the Left nearfield timing reference"), 0);
}
} // namespace
} // namespace RezovErizo::Testing
