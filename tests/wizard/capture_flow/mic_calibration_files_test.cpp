// The microphone calibration slots as the page fills, clears and marks them, what the
// measurement metadata then carries, and the page's answer to a resumed submit's request
// to parse the stored calibration texts again.

#include "../../wizard/shell/faked_session_controller.h"
#include "wizard/upload/session_upload.h"
#include "wizard/capture_flow/mic_calibration_files.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

juce::var parsedBlock (double gainDb)
{
    auto* block = new juce::DynamicObject();
    block->setProperty ("v", 1);
    block->setProperty ("freq", juce::Array<juce::var> { 20.0, 20000.0 });
    block->setProperty ("gain_db", juce::Array<juce::var> { gainDb, 0.0 });
    return juce::var (block);
}

// The tests address slots by word when calling natives and by index when reading them back: 0 is
// "0deg" and 1 is "90deg".
class MicCalibrationFilesTest : public FakedSessionController
{
protected:
    // Returns a reference into the controller's own state, not a copy, so it shows later changes
    // and is good only while the controller lives. The index is not checked; the tests use 0 and
    // 1.
    const Wizard::MetadataSources::MicCalSlot& slot (int index)
    {
        const Wizard::MetadataSources::MicCalSlot* found = nullptr;
        onController ([&] (WebWizardController& c) { found = &Probe::metadataInputs (c).micCal[(size_t) index]; });
        return *found;
    }

    /** A resumed submit waiting for the page to parse the slots, request gen 5. */
    void pendingParse (juce::StringArray slots)
    {
        onController ([&] (WebWizardController& c) {
            auto& parse = Probe::resumeMicCalParse (c);
            parse.pendingSlots = slots;
            parse.parseGeneration = 5;
            // Equal attempts mean that the submit which asked for the parse is still the current
            // one. A test makes them differ to play a superseded submit.
            parse.submitAttempt = parse.parseAttempt = 2;
            // A new empty object on each call keeps keys written in an earlier part of a test from
            // satisfying a later hasProperty check.
            parse.submitMeta = juce::var (new juce::DynamicObject());
        });
    }

    juce::var answer (int gen, const juce::var& slots)
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("gen", gen);
        payload->setProperty ("slots", slots);
        return juce::var (payload);
    }

    Wizard::ResumeMicCalParse parseState()
    {
        // The struct is copied, but submitMeta is a var holding an object, and copying such a var
        // shares the object. Numbers and slot names are a snapshot, while the metadata can still
        // show later writes.
        Wizard::ResumeMicCalParse copy;
        onController ([&] (WebWizardController& c) { copy = Probe::resumeMicCalParse (c); });
        return copy;
    }
};

TEST_F (MicCalibrationFilesTest, SlotWordsAreExactAndFillingClearsTheRemoval)
{
    // Both removal flags are set first, so the fill below can show which slot it really touched:
    // the filled one loses its flag and the other keeps it.
    call ("setMicCalRemoval", { juce::var ("0deg"), juce::var (true) });
    call ("setMicCalRemoval", { juce::var ("90deg"), juce::var (true) });
    EXPECT_TRUE (slot (0).removal);
    EXPECT_TRUE (slot (1).removal);

    // The word in capitals is not the 90deg slot.
    call ("setMicCalFile", { "90DEG", "umik.txt", "20 0.1\n", parsedBlock (0.1) });
    EXPECT_EQ (slot (0).fileName, "umik.txt");
    EXPECT_EQ (slot (0).fileText, "20 0.1\n");
    EXPECT_TRUE (slot (0).parsed.isObject());
    EXPECT_FALSE (slot (0).removal);
    EXPECT_TRUE (slot (1).fileName.isEmpty());
    EXPECT_TRUE (slot (1).removal);
    // The log carries the word as the page sent it, although the file went to the 0deg slot.
    EXPECT_EQ (linesStartingWith ("WebWizard: setMicCalFile slot=90DEG file=umik.txt"), 1);

    // Without the fourth argument no block is kept.
    call ("setMicCalFile", { "90deg", "up.txt", "20 0.2\n" });
    EXPECT_EQ (slot (1).fileName, "up.txt");
    EXPECT_TRUE (slot (1).parsed.isVoid());
    EXPECT_FALSE (slot (1).removal);

    // Clearing keeps the removal flag.
    call ("setMicCalRemoval", { juce::var ("0deg"), juce::var (true) });
    call ("clearMicCalFile", { "0deg" });
    EXPECT_TRUE (slot (0).fileName.isEmpty());
    EXPECT_TRUE (slot (0).fileText.isEmpty());
    EXPECT_TRUE (slot (0).parsed.isVoid());
    EXPECT_TRUE (slot (0).removal);
    EXPECT_EQ (linesStartingWith ("WebWizard: clearMicCalFile slot=0deg"), 1);
    // One line from the start of the test and one from just before the clear.
    EXPECT_EQ (linesStartingWith ("WebWizard: setMicCalRemoval slot=0deg remove=true"), 2);

    onController ([] (WebWizardController& c) {
        const auto meta = Probe::buildUploadMetadata (c);
        EXPECT_EQ (meta["mic_cal_90deg_name"].toString(), "up.txt");
        // A missing property also reads as void, so hasProperty is what tells a key sent as null
        // from a key left out.
        EXPECT_TRUE (meta.hasProperty ("mic_cal_90deg_parsed"));
        EXPECT_TRUE (meta["mic_cal_90deg_parsed"].isVoid());
        EXPECT_FALSE (meta.hasProperty ("mic_cal_0deg_name"));
        ASSERT_TRUE (meta["mic_cal_remove_slots"].isArray());
        // The 90deg slot had its flag cleared when it was filled, so one of the two removals
        // requested at the start is left.
        EXPECT_EQ (meta["mic_cal_remove_slots"].size(), 1);
        EXPECT_EQ (meta["mic_cal_remove_slots"][0].toString(), "0deg");
    });
}

TEST_F (MicCalibrationFilesTest, PartialAnswerFillsItsSlotAndSubmitsWithNullForTheRest)
{
    // Two slots are asked for and the answer carries one, which leaves 90deg to be filled in as
    // null.
    pendingParse ({ "0deg", "90deg" });
    auto* slots = new juce::DynamicObject();
    auto* zero = new juce::DynamicObject();
    zero->setProperty ("block", parsedBlock (0.5));
    slots->setProperty ("0deg", juce::var (zero));
    const juce::var slotAnswers (slots);
    call ("setResumeMicCalParsed", { answer (5, slotAnswers) });

    const auto parse = parseState();
    EXPECT_TRUE (parse.pendingSlots.isEmpty());
    // Finishing the request moves the generation from 5 to 6, and that is what makes the repeated
    // answer below stale.
    EXPECT_EQ (parse.parseGeneration, 6);
    EXPECT_TRUE (parse.submitMeta["mic_cal_0deg_parsed"].isObject());
    EXPECT_TRUE (parse.submitMeta.hasProperty ("mic_cal_90deg_parsed"));
    EXPECT_TRUE (parse.submitMeta["mic_cal_90deg_parsed"].isVoid());
    // The log line contains a character outside ASCII, so the expected text has to be built with
    // fromUTF8 and not from a plain char literal.
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: resume submit \xe2\x80\x94 mic-cal slot 0deg parsed OK")), 1);

    // The same gen again: the request is over.
    call ("setResumeMicCalParsed", { answer (5, slotAnswers) });
    EXPECT_EQ (parseState().parseGeneration, 6);
}

TEST_F (MicCalibrationFilesTest, StaleOrAbandonedAnswersApplyNothing)
{
    auto* slots = new juce::DynamicObject();
    auto* zero = new juce::DynamicObject();
    // A void block stands for a file that could not be read. The same answer is used throughout:
    // the first parts must not write it, the last one must.
    zero->setProperty ("block", juce::var());
    slots->setProperty ("0deg", juce::var (zero));
    const juce::var slotAnswers (slots);

    // Another gen, or none: ignored, still pending.
    pendingParse ({ "0deg" });
    call ("setResumeMicCalParsed", { answer (4, slotAnswers) });
    call ("setResumeMicCalParsed", { juce::var (new juce::DynamicObject()) });
    call ("setResumeMicCalParsed");
    EXPECT_EQ (parseState().pendingSlots, juce::StringArray { "0deg" });
    EXPECT_EQ (parseState().parseGeneration, 5);

    // The attempt was superseded since the request: the parse ends, nothing is written.
    onController ([] (WebWizardController& c) { ++Probe::resumeMicCalParse (c).submitAttempt; });
    call ("setResumeMicCalParsed", { answer (5, slotAnswers) });
    auto parse = parseState();
    EXPECT_TRUE (parse.pendingSlots.isEmpty());
    // The request is closed even though its result is thrown away, so a later answer with gen 5
    // finds nothing pending.
    EXPECT_EQ (parse.parseGeneration, 6);
    EXPECT_FALSE (parse.submitMeta.hasProperty ("mic_cal_0deg_parsed"));

    // An unreadable file is null and logged as such.
    pendingParse ({ "0deg" });
    call ("setResumeMicCalParsed", { answer (5, slotAnswers) });
    parse = parseState();
    EXPECT_TRUE (parse.submitMeta.hasProperty ("mic_cal_0deg_parsed"));
    EXPECT_TRUE (parse.submitMeta["mic_cal_0deg_parsed"].isVoid());
    // The count spans the whole test, so it also shows that the superseded answer, which carried
    // the same void block, logged no parse result.
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: resume submit \xe2\x80\x94 mic-cal slot 0deg parsed as UNREADABLE (null)")), 1);
}
} // namespace
} // namespace RezovErizo::Testing
