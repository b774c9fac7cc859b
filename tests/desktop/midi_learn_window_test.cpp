// The MIDI learn window's panel fed with MIDI state objects, its controller calls recorded:
// choosing and its refusals, the waiting and unusable notices, the 14-bit row, the commit's
// options, the cooldown, Escape and a learn that ended elsewhere.
#include "desktop/window/midi_learn_window.h"

#include "controller_test_support.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;
using RezovErizo::Testing::runOnMessageThread;
using velko::vasq::testing::ControllerFixture;

// Lenient parsing: malformed text becomes an empty value without an error here, so a mistyped
// literal shows up later as a missing member.
juce::var json (const juce::String& text) { return juce::JSON::parse (text); }

/** A state whose learn object holds learnJson (members after "active"). */
juce::var learning (const juce::String& learnJson, const juce::String& mappings = "[]",
                    const juce::String& devices = R"([{"enabled": true, "open": true}])")
{
    // learnJson follows a comma, so it needs at least one member and no comma at either end. The
    // default device is enabled and open, which keeps the no-input warning away unless a test
    // passes an empty list.
    return json (R"({"available": true, "learn": {"active": true, )" + learnJson + R"(}, "mappings": )" + mappings
                 + R"(, "devices": )" + devices + "}");
}

// Returns bare members without braces, to be joined after a "target" member inside learning(). The
// texts go in unescaped, so they must not contain quotes.
juce::String seen (const juce::String& key, const juce::String& text, const juce::String& type, bool usable,
                   bool canBe14bit, const juce::String& device = "Desk")
{
    return R"("seenKey": ")" + key + R"(", "seenText": ")" + text + R"(", "seenDevice": ")" + device
         + R"(", "seenType": ")" + type + R"(", "usable": )" + (usable ? "true" : "false") + R"(, "canBe14bit": )"
         + (canBe14bit ? "true" : "false");
}

class MidiLearnPanel : public ControllerFixture
{
protected:
    void withPanel (const std::function<void (MidiLearnWindow::Panel&)>& body)
    {
        // JUCE components belong to the message thread, so the panel is built, used and destroyed
        // there, and body must not keep a reference to it.
        runOnMessageThread ([&] {
            MidiLearnWindow::Panel panel (*controller);
            // The replies are captured by reference, so a test can set them before withPanel or
            // change them inside the body.
            panel.calls.start = [&] (const juce::String& target) {
                calls.add ("start " + target);
                return startReply;
            };
            panel.calls.commit = [&] (const juce::var& options) {
                // Written without spaces so that a whole commit can be compared as one string.
                calls.add ("commit " + juce::JSON::toString (options, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none)));
                return commitReply;
            };
            panel.calls.cancel = [&] {
                calls.add ("cancel");
                return json ("{}");
            };
            panel.onClose = [&] { ++closes; };
            panel.onAnnounce = [&] (const juce::String& text) { announcements.add (text); };
            body (panel);
        });
    }
    juce::StringArray calls, announcements;
    // A reply without an "error" member stands for acceptance, and the panel closes after such a
    // commit.
    juce::var startReply = json ("{}"), commitReply = json ("{}");
    int closes = 0;
};

TEST_F (MidiLearnPanel, ChoosingSelectsVolumeFirstThenTheRememberedTarget)
{
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        panel.prepareForChoosing (json (R"({"mappings": [{"target": "volume", "sourceText": "CC 7 ch 1", "device": "Desk"}]})"));
        EXPECT_EQ (panel.state, MidiLearnWindow::Panel::State::choosing);
        EXPECT_EQ (panel.selectedRow, 0);
        EXPECT_EQ (panel.rows.size(), 20u);
        // The separator is a middle dot outside ASCII, hence fromUTF8. A plain char literal given
        // to juce::String is taken as ASCII.
        EXPECT_EQ (panel.rows[0].secondary, juce::String::fromUTF8 ("CC 7 ch 1 \xc2\xb7 Desk"));
        EXPECT_EQ (panel.rows[1].secondary, "Not mapped");
        EXPECT_EQ (panel.getNameForRow (1), "Bypass, Not mapped");
        EXPECT_EQ (panel.titleLabel.getText(), "Choose a control");
        EXPECT_TRUE (panel.list.isVisible());
        EXPECT_FALSE (panel.okButton.isVisible());
        EXPECT_EQ (panel.getHeight(), 520);

        panel.prepareForLearning (learning (R"("target": "snapshot.3")"));
        panel.prepareForChoosing (json ("{}"));
        // The target last learned is selected again: snapshot.1 sits at row 4, so snapshot.3 is
        // row 4 + 2 = 6. The empty state object also shows that choosing does not need a mappings
        // list.
        EXPECT_EQ (panel.selectedRow, 6);
    });
}

TEST_F (MidiLearnPanel, ARefusedStartShowsItsErrorUnderAShorterListUntilTheNextKey)
{
    startReply = json (R"({"error": "MIDI is not available in a self-test."})");
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        panel.prepareForChoosing (json ("{}"));
        // Taken before the refusal so that the list can be seen to shrink for the error and later
        // to get exactly its old height back.
        const auto fullHeight = panel.list.getHeight();
        panel.chooseTarget (0);
        EXPECT_EQ (calls, juce::StringArray { "start volume" });
        EXPECT_EQ (panel.state, MidiLearnWindow::Panel::State::choosing);
        EXPECT_TRUE (panel.errorLabel.isVisible());
        EXPECT_EQ (panel.errorLabel.getText(), "MIDI is not available in a self-test.");
        EXPECT_LT (panel.list.getHeight(), fullHeight);
        EXPECT_EQ (announcements, juce::StringArray { "MIDI is not available in a self-test." });
        // The key is reported as not handled, yet it still clears the error, so an ordinary key
        // can go on to whoever else wants it.
        EXPECT_FALSE (panel.keyPressed (juce::KeyPress ('a')));
        EXPECT_FALSE (panel.errorLabel.isVisible());
        EXPECT_EQ (panel.list.getHeight(), fullHeight);
        // Escape while choosing closes without a call.
        EXPECT_TRUE (panel.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
        EXPECT_EQ (closes, 1);
        EXPECT_EQ (calls.size(), 1);
    });
}

TEST_F (MidiLearnPanel, AnAcceptedStartTurnsToTheWaitingFace)
{
    // The reply to start is itself a full state, and the panel turns to learning from it without
    // waiting for a separate setMidiState.
    startReply = learning (R"("target": "volume", "targetName": "Volume")",
                           R"([{"target": "volume", "sourceText": "CC 7 ch 1", "device": ""}])");
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        panel.prepareForChoosing (json ("{}"));
        panel.chooseTarget (0);
        EXPECT_EQ (panel.state, MidiLearnWindow::Panel::State::learning);
        EXPECT_EQ (panel.titleLabel.getText(), "Learn: Volume");
        EXPECT_EQ (panel.inputLabel.getText(),
                   juce::String::fromUTF8 ("Waiting for a MIDI message\xe2\x80\xa6 move a knob, fader or button."));
        EXPECT_EQ (panel.currentLabel.getText(),
                   juce::String::fromUTF8 ("Currently CC 7 ch 1 \xe2\x80\x94 move a control to replace it."));
        // The existing mapping does not count as a seen control, so there is nothing to confirm
        // yet.
        EXPECT_FALSE (panel.okButton.isEnabled());
        EXPECT_FALSE (panel.list.isVisible());
        EXPECT_FALSE (panel.deviceWarning.isVisible());
    });
}

TEST_F (MidiLearnPanel, ANoteCannotControlVolume)
{
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        panel.prepareForLearning (learning (R"("target": "volume", "targetName": "Volume", )"
                                            + seen ("note/10/60", "Note 60 ch 10", "note", false, false)));
        EXPECT_TRUE (panel.unusableLabel.isVisible());
        EXPECT_EQ (panel.unusableLabel.getText(), "Note 60 ch 10 cannot control Volume.");
        EXPECT_EQ (panel.modeBox.getNumItems(), 0);
        EXPECT_FALSE (panel.modeBox.isEnabled());
        // JUCE keeps a component's alpha in eight bits, so 0.35 comes back as 89 / 255, about
        // 0.349, and needs a tolerance.
        EXPECT_NEAR (panel.modeBox.getAlpha(), 0.35f, 0.005f);
        // The label is dimmed through its colour instead: 0x59 is 89, the same 0.35 of 255.
        EXPECT_EQ (panel.modeLabel.findColour (juce::Label::textColourId), juce::Colour (0x59f5f5f7));
        EXPECT_FALSE (panel.okButton.isEnabled());
        // Return is swallowed even though nothing can be committed, so the key does not travel on
        // to another component.
        EXPECT_TRUE (panel.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        EXPECT_TRUE (calls.isEmpty());
    });
}

TEST_F (MidiLearnPanel, ControllerSevenPairsToFourteenBitAndCommits)
{
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        // Armed without a control first, so that the next state brings a new one and starts the
        // cooldown.
        panel.prepareForLearning (learning (R"("target": "volume", "targetName": "Volume")"));
        panel.setMidiState (learning (R"("target": "volume", "targetName": "Volume", )"
                                      + seen ("cc7/1/7", "CC 7 ch 1", "cc7", true, true)));
        EXPECT_TRUE (panel.cooldown); // the first control after arming counts as a change
        EXPECT_FALSE (panel.okButton.isEnabled());
        // Ends the hold-off directly, so the test does not depend on a timer firing.
        panel.endCooldown();
        EXPECT_TRUE (panel.okButton.isEnabled());
        EXPECT_TRUE (panel.bitsSwitch.isVisible());
        // The partner is 7 + 32 = 39.
        EXPECT_EQ (panel.bitsLabel.getText(), "14-bit (CC 7 + CC 39)");
        EXPECT_FALSE (panel.bitsSwitch.isOn());
        EXPECT_GT (panel.modeBox.getNumItems(), 1);

        panel.bitsSwitch.toggle();
        // A 14-bit pair carries a position, so the relative modes offered for the 7-bit control
        // disappear and only absolute is left.
        EXPECT_EQ (panel.modeBox.getNumItems(), 1);
        EXPECT_EQ (panel.modeBox.getItemText (0), "Absolute");
        // Only the start is compared, since the label may go on after the source text.
        EXPECT_TRUE (panel.inputLabel.getText().startsWith (
            midi::sourceText ({ midi::SourceType::cc14, 1, 7 })));
        panel.commit();
        ASSERT_EQ (calls.size(), 1);
        // expectedKey stays the key that was seen, cc7/1/7, even though the type asked for is
        // cc14. It names the control the user confirmed, while type carries the choice made about
        // it.
        EXPECT_EQ (calls[0],
                   R"(commit {"expectedKey":"cc7/1/7","type":"cc14","mode":"absolute","softTakeover":true})");
        EXPECT_EQ (closes, 1);
    });
}

TEST_F (MidiLearnPanel, BypassCommitsWithoutSoftTakeover)
{
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        panel.prepareForLearning (learning (R"("target": "bypass", "targetName": "Bypass", )"
                                            + seen ("note/1/36", "Note 36 ch 1", "note", true, false)));
        EXPECT_FALSE (panel.softSwitch.isVisible());
        panel.endCooldown();
        EXPECT_TRUE (panel.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        ASSERT_EQ (calls.size(), 1);
        // The option is left out altogether, not sent as false, because the switch does not apply
        // to this target.
        EXPECT_FALSE (calls[0].contains ("softTakeover")) << calls[0];
        EXPECT_TRUE (calls[0].contains (R"("expectedKey":"note/1/36")")) << calls[0];
    });
}

TEST_F (MidiLearnPanel, ARefusedCommitStaysWithItsError)
{
    // The mere presence of "error" makes this a refusal. Its text is empty, so the panel has to
    // supply its own sentence.
    commitReply = json (R"({"error": ""})");
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        panel.prepareForLearning (learning (R"("target": "volume", )" + seen ("cc7/1/7", "CC 7 ch 1", "cc7", true, true)));
        panel.endCooldown();
        panel.commit();
        EXPECT_EQ (closes, 0);
        EXPECT_EQ (panel.errorLabel.getText(), "The control could not be learned.");
        EXPECT_TRUE (panel.errorLabel.isVisible());
    });
}

TEST_F (MidiLearnPanel, TheSameControlFromAnotherInputHoldsOkOffAgain)
{
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        const auto first = seen ("cc7/1/7", "CC 7 ch 1", "cc7", true, true, "Desk");
        panel.prepareForLearning (learning (R"("target": "volume")"));
        panel.setMidiState (learning (R"("target": "volume", )" + first));
        panel.endCooldown();
        panel.bitsSwitch.toggle(); // the user's choice survives the refreshes below
        ASSERT_TRUE (panel.okButton.isEnabled());
        // The key is the same and only the device differs. That is enough to hold OK off again, so
        // a press meant for the first input cannot confirm the second by accident, but it leaves
        // the 14-bit choice alone.
        panel.setMidiState (learning (R"("target": "volume", )" + seen ("cc7/1/7", "CC 7 ch 1", "cc7", true, true, "Pad")));
        EXPECT_TRUE (panel.cooldown);
        // The flag blocks OK and the timer ends the block, so both are checked: the flag without a
        // running timer would keep OK off for good.
        EXPECT_TRUE (panel.isCooldownRunning());
        EXPECT_FALSE (panel.okButton.isEnabled());
        EXPECT_TRUE (panel.use14bit);
        panel.endCooldown();
        EXPECT_TRUE (panel.okButton.isEnabled());
        // A different control resets the choices.
        panel.setMidiState (learning (R"("target": "volume", )" + seen ("cc7/1/8", "CC 8 ch 1", "cc7", true, true, "Pad")));
        EXPECT_FALSE (panel.use14bit);
        EXPECT_TRUE (panel.cooldown);
    });
}

TEST_F (MidiLearnPanel, EscapeCancelsAndALearnEndedElsewhereCloses)
{
    withPanel ([&] (MidiLearnWindow::Panel& panel) {
        // An empty device list means that nothing can send a message, so the warning and its hint
        // are shown.
        panel.prepareForLearning (learning (R"("target": "volume")", "[]", "[]"));
        EXPECT_TRUE (panel.deviceWarning.isVisible());
        EXPECT_TRUE (panel.deviceHint.isVisible());
        EXPECT_TRUE (panel.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
        // Unlike Escape while choosing, this one must tell the controller, because a learn is
        // already running there.
        EXPECT_EQ (calls, juce::StringArray { "cancel" });
        EXPECT_EQ (closes, 1);

        panel.prepareForLearning (learning (R"("target": "volume")"));
        // The panel is reused after its first close, so later closes are measured against this
        // count instead of from zero.
        const auto before = closes;
        panel.setMidiState (learning (R"("target": "volume")")); // unchanged: nothing
        EXPECT_EQ (closes, before);
        panel.setMidiState (json (R"({"learn": {"active": false}})"));
        // A learn that is no longer active closes the panel without another cancel, even though
        // this state has neither mappings nor devices.
        EXPECT_EQ (closes, before + 1);
    });
}
} // namespace
