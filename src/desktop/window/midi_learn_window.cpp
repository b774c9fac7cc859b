/*
 * Runs the two-step MIDI learn dialog: the user picks a target from a list, then moves a control
 * and confirms how it should drive that target. The window handles modality, centring and closing,
 * while its Panel holds the state (idle, choosing or learning) and all the widgets. Controller
 * state enters as a var through the prepare methods, setMidiState and the reply to calls.start.
 * While learning, it passes from updateFromLearnState to the mode controls, then visibility, then
 * updateLearnTexts, which lays everything out and needs the visibility already settled. Cancel,
 * Escape, a successful commit and a learn that ended elsewhere all finish in closeAction, which
 * returns the panel to idle.
 */
#include "desktop/window/midi_learn_window.h"

#include "desktop/controller/vasq_controller.h"
#include "desktop/window/view_tabs.h"

#include <cmath>

namespace velko::vasq
{
namespace
{
bool noModifiers (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    return ! (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown());
}

// A reply counts as refused as soon as it is an object with an "error" property, even an empty
// one. A reply that is no object at all counts as accepted.
bool refused (const juce::var& reply)
{
    const auto* o = reply.getDynamicObject();
    return o != nullptr && o->hasProperty ("error");
}

juce::String modeItemText (midi::Mode mode)
{
    switch (mode)
    {
        case midi::Mode::absolute: return "Absolute";
        case midi::Mode::relative1: return juce::String::fromUTF8 ("Relative 1 (two\xe2\x80\x99s complement)");
        case midi::Mode::relative2: return "Relative 2 (offset 64)";
        case midi::Mode::relative3: return "Relative 3 (sign bit)";
        case midi::Mode::toggle: return "Toggle";
        case midi::Mode::momentary: return "Momentary";
    }
    return {};
}

// Rounds up so that a fractional width does not cost the last glyph: a text 90.2 px wide reserves
// 91 px.
int ceilWidth (const juce::Font& font, const juce::String& text)
{
    return (int) std::ceil (juce::GlyphArrangement::getStringWidth (font, text));
}

const juce::String waitingText()
{
    return juce::String::fromUTF8 ("Waiting for a MIDI message\xe2\x80\xa6 move a knob, fader or button.");
}
} // namespace

//==============================================================================
/** Sees every press and release inside the panel, children included. */
class MidiLearnWindow::Panel::ClickWatcher final : public juce::MouseListener
{
public:
    ~ClickWatcher() override = default;
    void mouseDown (const juce::MouseEvent&) override
    {
        if (onDown)
            onDown();
    }
    void mouseUp (const juce::MouseEvent&) override
    {
        if (onUp)
            onUp();
    }
    std::function<void()> onDown, onUp;
};

/** One target row of the list; a release inside it starts learn for its target. */
class MidiLearnWindow::Panel::RowComp final : public juce::Component
{
public:
    // Rows take no keyboard focus, by key or by click, so the list box keeps it and goes on
    // handling the arrow and Return keys.
    RowComp (Panel& p, int r, bool s) : owner (p), row (r), selected (s)
    {
        setWantsKeyboardFocus (false);
        setMouseClickGrabsKeyboardFocus (false);
    }
    ~RowComp() override = default;
    void mouseEnter (const juce::MouseEvent&) override { repaint(); }
    void mouseExit (const juce::MouseEvent&) override { repaint(); }
    void mouseDown (const juce::MouseEvent&) override { repaint(); }
    void mouseUp (const juce::MouseEvent& e) override
    {
        repaint();
        // A press that is dragged off the row and released elsewhere chooses nothing, which gives
        // the user a way out.
        if (getLocalBounds().contains (e.getPosition()))
            owner.chooseTarget (row);
    }
    void paint (juce::Graphics& g) override
    {
        owner.paintRow (g, row, selected, isMouseOver (true), isMouseButtonDown (true), getWidth(), getHeight());
    }

    Panel& owner;
    int row = -1;
    bool selected = false;
};

//==============================================================================
MidiLearnWindow::Panel::Panel (VasqController& c)
    : controller (c), titleFont (juce::FontOptions (22.0f, juce::Font::bold)), bodyFont (juce::FontOptions (15.0f, juce::Font::plain)), smallFont (juce::FontOptions (13.0f, juce::Font::plain)), clickWatcher (std::make_unique<ClickWatcher>())
{
    // The panel starts, commits and cancels a learn through these three functions, so replacing
    // one redirects every such request. The replies of start and commit are checked with
    // refused().
    calls.start = [this] (const juce::String& target) { return controller.midiLearnStart (target); };
    calls.commit = [this] (const juce::var& options) { return controller.midiLearnCommit (options); };
    calls.cancel = [this] { return controller.midiLearnCancel(); };
    // The icon paths are drawn in a 16 by 16 box. paintNoticeIcon relies on that size when it
    // places them beside a label.
    warningPath.startNewSubPath (8.0f, 1.8f);
    warningPath.lineTo (14.6f, 13.5f);
    warningPath.lineTo (1.4f, 13.5f);
    warningPath.closeSubPath();
    warningPath.startNewSubPath (8.0f, 6.2f);
    warningPath.lineTo (8.0f, 9.6f);
    warningDotPath.addEllipse (7.1f, 10.7f, 1.8f, 1.8f);
    errorPath.addEllipse (1.5f, 1.5f, 13.0f, 13.0f);
    errorPath.startNewSubPath (5.8f, 5.8f);
    errorPath.lineTo (10.2f, 10.2f);
    errorPath.startNewSubPath (10.2f, 5.8f);
    errorPath.lineTo (5.8f, 10.2f);

    list.setModel (this);
    list.setRowHeight (48);
    list.setOutlineThickness (0);
    list.setTitle ("Controls");
    list.setColour (juce::ListBox::backgroundColourId, palette::background);
    modeBox.setTitle ("Mode");
    softSwitch.setTitle ("Soft takeover");
    setTitle ("MIDI learn");
    setWantsKeyboardFocus (false);

    // The four controls share one focus ring state: key presses turn the rings on and a mouse
    // press turns them off, for all of them at once. Cancel and OK get their rings from
    // paintOverChildren, hence the repaint of the whole panel on a change.
    bitsSwitch.focusRings = softSwitch.focusRings = cancelButton.focusRings = okButton.focusRings = &focusRings;
    focusRings.onChanged = [this] {
        repaint();
        bitsSwitch.repaint();
        softSwitch.repaint();
    };
    cancelButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0x00000000));
    cancelButton.setColour (juce::TextButton::textColourOffId, palette::secondaryText);
    okButton.setColour (juce::TextButton::buttonColourId, palette::primaryText);
    okButton.setColour (juce::TextButton::textColourOffId, palette::background);

    // Item ids are the index in allowedModes plus one, because a combo box uses id 0 for "nothing
    // selected". With three allowed modes, id 3 picks allowedModes[2], and id 0 leaves the mode as
    // it was.
    modeBox.onChange = [this] {
        const auto i = modeBox.getSelectedId();
        if (i >= 1 && i <= (int) allowedModes.size())
            mode = allowedModes[(size_t) i - 1];
        errorText.clear();
        updateModeControls();
        updateLearnTexts();
    };
    // Switching between 7 and 14 bits changes the effective source type, so the allowed modes are
    // worked out again before the controls show them. The chosen mode survives if the new type
    // allows it too.
    bitsSwitch.onToggle = [this] {
        use14bit = bitsSwitch.isOn();
        errorText.clear();
        updateAllowedModes();
        updateModeControls();
        updateLearnTexts();
    };
    softSwitch.onToggle = [this] {
        softTakeover = softSwitch.isOn();
        clearErrors();
    };
    // Cancelling the learn comes before closing, because closing resets the state to idle and the
    // test for a learn in progress would then fail.
    cancelButton.onClick = [this] {
        if (state == State::learning)
            calls.cancel();
        if (onClose)
            onClose();
    };
    okButton.onClick = [this] { commit(); };
    clickWatcher->onDown = [this] {
        if (focusRings.visible)
        {
            focusRings.visible = false;
            if (focusRings.onChanged)
                focusRings.onChanged();
        }
        // Remembers how many requests had failed when the button went down, so that onUp can tell
        // whether this very click caused a new failure.
        failCountAtMouseDown = failCount;
    };
    // A click clears an old error but must not wipe the one it has just produced. JUCE runs a
    // component's own mouseUp before its listeners, so a refused row or OK click has already
    // raised failCount here: 2 at the press and 3 at the release keeps the message, 2 and 2 clears
    // it.
    clickWatcher->onUp = [this] {
        if (failCount == failCountAtMouseDown)
            clearErrors();
    };
    // Passing true also delivers the events of nested children, such as the rows inside the list.
    addMouseListener (clickWatcher.get(), true);

    addChildComponent (list);
    for (auto* label : { &titleLabel, &inputHeading, &inputLabel, &currentLabel, &deviceWarning, &deviceHint,
                         &unusableLabel, &modeLabel, &bitsLabel, &softLabel, &softHelp, &errorLabel })
        addChildComponent (*label);
    addChildComponent (modeBox);
    addChildComponent (bitsSwitch);
    addChildComponent (softSwitch);
    addAndMakeVisible (cancelButton);
    addChildComponent (okButton);
}

// The watcher is detached and the list loses its model before the members go, so neither calls
// back into a panel that is partly destroyed.
MidiLearnWindow::Panel::~Panel()
{
    stopTimer();
    removeMouseListener (clickWatcher.get());
    list.setModel (nullptr);
}

// Returns to idle and drops everything that belongs to one learn, including a running cooldown and
// the record of announced notices. lastTarget stays, so the next list opens at the target used
// last. Callers that move to another state set state and signature after this call, since it
// clears both.
void MidiLearnWindow::Panel::resetLearn()
{
    state = State::idle;
    learnTarget.clear();
    signature.clear();
    listError.clear();
    errorText.clear();
    hasSeen = false;
    announced.clear();
    stopTimer();
    cooldown = false;
    if (focusRings.visible)
    {
        focusRings.visible = false;
        if (focusRings.onChanged)
            focusRings.onChanged();
    }
}

// Joins the three parts of the state that the panel displays into one compact text. A change
// anywhere else in the state leaves the signature equal, and setMidiState then does nothing.
juce::String MidiLearnWindow::Panel::stateSignature (const juce::var& st)
{
    const auto opts = juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none);
    return juce::JSON::toString (st.getProperty ("learn", {}), opts) + "|"
         + juce::JSON::toString (st.getProperty ("mappings", {}), opts) + "|"
         + juce::JSON::toString (st.getProperty ("devices", {}), opts);
}

// Takes a pushed state and ignores it if nothing displayed has changed, which spares the mode box
// and the layout needless rebuilding. While learning, a state whose learn is no longer active
// closes the window without a cancel call, as there is nothing left to cancel. When idle, just the
// signature is noted.
void MidiLearnWindow::Panel::setMidiState (const juce::var& st)
{
    const auto s = stateSignature (st);
    if (s == signature)
        return;
    // Stored before acting on the state: onClose leads to resetLearn, which clears the signature,
    // and a later assignment would put the old one back.
    signature = s;
    if (state == State::learning)
    {
        if ((bool) st.getProperty ("learn", {}).getProperty ("active", false))
        {
            updateFromLearnState (st);
            updateLearnTexts();
        }
        else if (onClose)
            onClose();
    }
    else if (state == State::choosing)
    {
        updateMappingList (st);
        list.updateContent();
        list.repaint();
    }
}

// The type that modes and defaults are judged by. Where the input can be either, the 14-bit switch
// decides between cc14 and cc7; otherwise it is the type that was seen.
midi::SourceType MidiLearnWindow::Panel::effectiveType() const
{
    if (canBe14bit)
        return use14bit ? midi::SourceType::cc14 : midi::SourceType::cc7;
    return seenType;
}

// Overwrites the mode and soft takeover with the defaults for this target and source type. It runs
// just when an input is newly accepted, so repeated messages from the same control leave the
// user's choices alone.
void MidiLearnWindow::Panel::applyDefaults()
{
    if (usable)
    {
        mode = midi::defaultMode (targetKind, effectiveType());
        softTakeover = midi::defaultSoftTakeover (targetKind, effectiveType());
    }
    else
    {
        mode = midi::Mode::absolute;
        softTakeover = false;
    }
}

// Reads the learn state into the panel's fields, then refreshes the controls but not the texts, so
// callers follow it with updateLearnTexts. Target and kind are read first, because the defaults
// for a newly seen input depend on them. An input key different from the accepted one replaces it
// and resets the choices.
void MidiLearnWindow::Panel::updateFromLearnState (const juce::var& st)
{
    const auto learn = st.getProperty ("learn", {});
    const auto target = learn.getProperty ("target", {}).toString();
    if (target != learnTarget)
    {
        learnTarget = target;
        // Forgetting the input on a change of target makes the next step accept whatever the state
        // holds as a first sighting, with fresh defaults and no cooldown.
        hasSeen = false;
    }
    lastTarget = learnTarget;
    targetName = learn.getProperty ("targetName", {}).toString();
    if (targetName.isEmpty())
        targetName = midi::targetRow (learnTarget) != nullptr ? midi::targetRow (learnTarget)->name : learnTarget;
    targetKind = midi::targetKind (learnTarget);

    // The seen fields count only if the learn object carries a "usable" property. Without it the
    // key stays empty, and the panel shows that it is still waiting for a message.
    const auto* learnObject = learn.getDynamicObject();
    const juce::String key = learnObject != nullptr && learnObject->hasProperty ("usable")
                               ? learn.getProperty ("seenKey", {}).toString()
                               : juce::String();
    seenText = key.isNotEmpty() ? learn.getProperty ("seenText", {}).toString() : juce::String();
    seenDevice = key.isNotEmpty() ? learn.getProperty ("seenDevice", {}).toString() : juce::String();
    if (key.isNotEmpty())
    {
        const auto type = midi::typeFromText (learn.getProperty ("seenType", {}).toString());
        // An input whose type text is not recognised is treated as unusable, whatever the state
        // says, since no mode could be worked out for it.
        seenTypeKnown = type.has_value();
        if (type)
            seenType = *type;
        usable = seenTypeKnown && (bool) learn.getProperty ("usable", false);
        canBe14bit = usable && (bool) learn.getProperty ("canBe14bit", false);
    }
    else
        seenTypeKnown = usable = canBe14bit = false;

    // Channel and number are the second and third parts of a key with exactly three parts
    // separated by slashes: one ending in "/3/7" gives channel 3 and number 7. Any other shape
    // gives -1 for both.
    const auto parts = juce::StringArray::fromTokens (key, "/", "");
    channel = parts.size() == 3 ? parts[1].getIntValue() : -1;
    number = parts.size() == 3 ? parts[2].getIntValue() : -1;

    // Makes the seen input the one that commit will name. use14bit has to be set before the
    // defaults, which are chosen by effectiveType.
    const auto accept = [&] {
        hasSeen = true;
        seenKey = key;
        use14bit = seenTypeKnown && seenType == midi::SourceType::cc14;
        applyDefaults();
    };
    // Holds OK back for 400 ms after the input changes under the user's hand, so that a click
    // aimed at the previous control does not commit the new one. Another change within that time
    // restarts the wait.
    const auto startCooldown = [&] {
        if (state != State::learning)
            return;
        cooldown = true;
        startTimer (400);
    };
    if (! hasSeen)
    {
        lastSeenDevice = seenDevice;
        accept();
    }
    else if (key == seenKey)
    {
        // The same key from another device is a different physical control, so OK pauses here as
        // well, but the chosen mode is kept because the key and its type are the same.
        if (key.isNotEmpty() && seenDevice != lastSeenDevice)
            startCooldown();
        lastSeenDevice = seenDevice;
    }
    else
    {
        lastSeenDevice = seenDevice;
        if (key.isNotEmpty())
            startCooldown();
        accept();
    }
    // Runs on every update, not just for a new key, because usable and canBe14bit may differ for a
    // key already accepted.
    updateAllowedModes();

    currentMappingText.clear();
    if (const auto* mappings = st.getProperty ("mappings", {}).getArray())
        for (const auto& m : *mappings)
            if (m.getProperty ("target", {}).toString() == learnTarget)
                currentMappingText = m.getProperty ("sourceText", {}).toString();
    // One device that is both enabled and open is enough to suppress the "No MIDI device is open."
    // notice. A device that is enabled but could not be opened does not count.
    anyDeviceOpen = false;
    if (const auto* devices = st.getProperty ("devices", {}).getArray())
        for (const auto& d : *devices)
            if (! anyDeviceOpen)
                anyDeviceOpen = (bool) d.getProperty ("enabled", false) && (bool) d.getProperty ("open", false);
    updateModeControls();
}

// Refreshes the list of modes and keeps the invariant that mode is one of them whenever the input
// is usable. A mode that is no longer allowed falls back to the default, or to absolute for an
// unusable input.
void MidiLearnWindow::Panel::updateAllowedModes()
{
    allowedModes = usable ? midi::modesFor (targetKind, effectiveType()) : std::vector<midi::Mode> {};
    if (std::find (allowedModes.begin(), allowedModes.end(), mode) == allowedModes.end())
        mode = usable ? midi::defaultMode (targetKind, effectiveType()) : midi::Mode::absolute;
}

// Moves the keyboard focus to Cancel if the control about to be disabled or hidden, or a child of
// it, holds it. It must run before the change, while the control still has the focus; otherwise
// the user could lose their place in the dialog.
void MidiLearnWindow::Panel::moveFocusOffBeforeDisabling (juce::Component& c)
{
    if ((c.hasKeyboardFocus (true)) && cancelButton.isShowing())
        cancelButton.grabKeyboardFocus();
}

// Brings the widgets in line with the fields. Selections are set without notification, because
// onChange calls this method and would otherwise run again from inside it.
void MidiLearnWindow::Panel::updateModeControls()
{
    // The items are rebuilt only when the set of modes differs, so a state push that leaves them
    // alone does not empty the box in front of the user.
    if (allowedModes != shownModes)
    {
        shownModes = allowedModes;
        modeBox.clear (juce::dontSendNotification);
        for (size_t i = 0; i < allowedModes.size(); ++i)
            modeBox.addItem (modeItemText (allowedModes[i]), (int) i + 1);
    }
    const auto at = std::find (allowedModes.begin(), allowedModes.end(), mode);
    modeBox.setSelectedId (at == allowedModes.end() ? 0 : (int) (at - allowedModes.begin()) + 1, juce::dontSendNotification);
    const bool boxEnabled = usable && ! allowedModes.empty();
    if (! boxEnabled)
        moveFocusOffBeforeDisabling (modeBox);
    modeBox.setEnabled (boxEnabled);
    modeBox.setAlpha (boxEnabled ? 1.0f : palette::disabledAlpha);

    bitsSwitch.setOn (use14bit);
    if (! canBe14bit)
        moveFocusOffBeforeDisabling (bitsSwitch);
    bitsSwitch.setEnabled (canBe14bit);
    // A 14-bit controller is a pair of CC numbers 32 apart, the coarse one in 0 to 31: number 7
    // reads "14-bit (CC 7 + CC 39)". updateLearnTexts takes the row's label from this title.
    bitsSwitch.setTitle ("14-bit (CC " + juce::String (number) + " + CC " + juce::String (number + 32) + ")");

    softSwitch.setOn (softTakeover);
    const bool softEnabled = usable && mode == midi::Mode::absolute && targetKind == midi::TargetKind::continuous;
    if (! softEnabled)
        moveFocusOffBeforeDisabling (softSwitch);
    softSwitch.setEnabled (softEnabled);

    if (! canCommit())
        moveFocusOffBeforeDisabling (okButton);
    okButton.setEnabled (canCommit());
    updateVisibility();
}

// The single condition for OK, used to enable the button, by the Return key and again inside
// commit. The cooldown is part of it, so the keyboard is held back just like the mouse.
bool MidiLearnWindow::Panel::canCommit() const
{
    return state == State::learning && usable && ! cooldown
        && std::find (allowedModes.begin(), allowedModes.end(), mode) != allowedModes.end();
}

// Shows what belongs to the current state. The 14-bit row appears only for inputs that allow the
// choice and soft takeover only for continuous targets; updateLearnTexts reads these visibilities
// to decide which rows get space.
void MidiLearnWindow::Panel::updateVisibility()
{
    const bool learning = state == State::learning;
    cancelButton.setVisible (state != State::idle);
    cancelButton.returnGoesToParent = learning;
    list.setVisible (state == State::choosing);
    const auto show = [this] (juce::Component& c, bool visible) {
        if (! visible)
            moveFocusOffBeforeDisabling (c);
        c.setVisible (visible);
    };
    show (modeBox, learning);
    show (bitsSwitch, learning && canBe14bit);
    show (softSwitch, learning && targetKind == midi::TargetKind::continuous);
    show (okButton, learning);
}

// Sets up the label and returns the height its wrapped text needs at this width, without placing
// or showing it. Callers that centre a label in a row or stack it upwards need the height before
// they can set the bounds.
int MidiLearnWindow::Panel::layoutLabel (WrapLabel& label, const juce::String& text, const juce::Font& font,
                                         juce::Colour colour, int width)
{
    label.setText (text, juce::dontSendNotification);
    if (label.getFont() != font)
        label.setFont (font);
    label.setColour (juce::Label::textColourId, colour);
    juce::AttributedString attributed;
    attributed.append (text, font, colour);
    attributed.setJustification (juce::Justification::topLeft);
    attributed.setWordWrap (juce::AttributedString::byWord);
    attributed.setLineSpacing (font.getHeight() * 0.5f);
    label.layout.createLayout (attributed, (float) width);
    return (int) std::ceil (label.layout.getHeight());
}

void MidiLearnWindow::Panel::place (WrapLabel& label, const juce::String& text, const juce::Font& font,
                                    juce::Colour colour, int x, int y, int width)
{
    const auto h = layoutLabel (label, text, font, colour, width);
    label.setBounds (x, y, width, h);
    label.setVisible (true);
}

// Lays out the panel from top to bottom for the current state and sizes it to fit. All labels
// start hidden and are shown again as they are placed, so a notice that no longer applies
// disappears by itself. While learning, y is the bottom edge of what has been placed so far.
void MidiLearnWindow::Panel::updateLearnTexts()
{
    for (auto* label : { &titleLabel, &inputHeading, &inputLabel, &currentLabel, &deviceWarning, &deviceHint,
                         &unusableLabel, &modeLabel, &bitsLabel, &softLabel, &softHelp, &errorLabel })
        label->setVisible (false);
    bitsRowArea = softRowArea = {};
    int height = 520;
    const auto dimmedFor = [] (const juce::Component& c) {
        return c.isEnabled() ? palette::primaryText : juce::Colour (0x59f5f5f7);
    };
    if (state == State::choosing)
    {
        place (titleLabel, "Choose a control", titleFont, palette::primaryText, 24, 24, 372);
        const auto hT = titleLabel.getHeight();
        int listBottom = 440;
        if (listError.isNotEmpty())
        {
            // The error grows upwards from y = 440 and the list gives way to it. With hE = 20 the
            // label covers 420 to 440 and the list ends at 412, 8 px above it.
            const auto hE = layoutLabel (errorLabel, listError, smallFont, palette::primaryText, 348);
            errorLabel.setBounds (48, 440 - hE, 348, hE);
            errorLabel.setVisible (true);
            listBottom = 432 - hE;
        }
        list.setBounds (24, hT + 40, 372, juce::jmax (0, listBottom - (hT + 40)));
        cancelButton.setBounds (296, 456, 100, 40);
    }
    else if (state == State::learning)
    {
        place (titleLabel, "Learn: " + targetName, titleFont, palette::primaryText, 24, 24, 372);
        const auto hT = titleLabel.getHeight();
        place (inputHeading, "MIDI input", bodyFont, palette::primaryText, 24, hT + 40, 372);
        int y = hT + inputHeading.getHeight() + 48;
        juce::String input = seenText;
        // With the 14-bit switch on, the input is described as the pair even though a single 7-bit
        // message may have been seen. Only numbers 0 to 31 can be the coarse half of a pair.
        if (canBe14bit && use14bit && channel > 0 && number >= 0 && number <= 31)
            input = midi::sourceText ({ midi::SourceType::cc14, channel, number });
        if (seenText.isEmpty())
            place (inputLabel, waitingText(), bodyFont, palette::secondaryText, 24, y, 372);
        else
            place (inputLabel, seenDevice.isNotEmpty() ? input + juce::String::fromUTF8 (" \xc2\xb7 ") + seenDevice : input,
                   bodyFont, palette::primaryText, 24, y, 372);
        y += inputLabel.getHeight();
        if (currentMappingText.isNotEmpty())
        {
            place (currentLabel,
                   "Currently " + currentMappingText + juce::String::fromUTF8 (" \xe2\x80\x94 ")
                       + "move a control to replace it.",
                   smallFont, palette::secondaryText, 24, y, 372);
            y += currentLabel.getHeight();
        }
        if (! anyDeviceOpen)
        {
            place (deviceWarning, "No MIDI device is open.", smallFont, palette::primaryText, 48, y + 8, 348);
            const auto hW = deviceWarning.getHeight();
            place (deviceHint, "Press Cancel, then switch one on under Settings > MIDI input.", smallFont,
                   palette::secondaryText, 48, y + 8 + hW, 348);
            y += hW + deviceHint.getHeight() + 8;
        }
        if (seenText.isNotEmpty() && ! usable)
        {
            place (unusableLabel, seenText + " cannot control " + targetName + ".", smallFont, palette::primaryText, 48,
                   y + 8, 348);
            y += unusableLabel.getHeight() + 8;
        }
        // The mode row is 40 px high and starts 16 px below the text, with the label centred in
        // it. Further rows add to y: 104 reaches the bottom of the 14-bit row, 56 the bottom of
        // the mode row when there is no 14-bit row.
        const auto hM = layoutLabel (modeLabel, "Mode", bodyFont, dimmedFor (modeBox), 116);
        modeLabel.setBounds (24, y + 16 + (40 - hM) / 2, 116, hM);
        modeLabel.setVisible (true);
        modeBox.setBounds (156, y + 18, 240, 36);
        if (bitsSwitch.isVisible())
        {
            bitsRowArea = { 24, y + 64, 372, 40 };
            const auto hB = layoutLabel (bitsLabel, bitsSwitch.getTitle(), bodyFont, dimmedFor (bitsSwitch), 308);
            bitsLabel.setBounds (24, y + 64 + (40 - hB) / 2, 308, hB);
            bitsLabel.setVisible (true);
            bitsSwitch.setBounds (344, y + 66, 56, 36);
            y += 104;
        }
        else
            y += 56;
        if (softSwitch.isVisible())
        {
            const auto top = y + 8;
            const auto hS = layoutLabel (softLabel, "Soft takeover", bodyFont, dimmedFor (softSwitch), 308);
            const auto hHelp = layoutLabel (softHelp,
                                            "The control picks the value up only once it passes the current one, so "
                                            "nothing jumps.",
                                            smallFont, palette::secondaryText, 308);
            // The row is as high as its two texts but at least 40 px, with texts and switch
            // centred in it. Texts of 30 px give r = 40, the label 5 px down and the switch 2 px
            // down; texts of 70 px give r = 70 and the switch 17 px down.
            const auto t = hS + hHelp;
            const auto r = t > 40 ? t : 40;
            softLabel.setBounds (24, top + (r - t) / 2, 308, hS);
            softHelp.setBounds (24, softLabel.getBottom(), 308, hHelp);
            softLabel.setVisible (true);
            softHelp.setVisible (true);
            softSwitch.setBounds (344, top + (r - 36) / 2, 56, 36);
            softRowArea = { 24, top, 372, r };
            y = top + r;
        }
        if (errorText.isNotEmpty())
        {
            place (errorLabel, errorText, smallFont, palette::primaryText, 48, y + 8, 348);
            y += errorLabel.getHeight() + 8;
        }
        okButton.setBounds (296, y + 24, 100, 40);
        cancelButton.setBounds (188, y + 24, 100, 40);
        // The buttons end at y + 64, so this leaves the same 24 px margin below them as at the
        // sides.
        height = y + 88;
    }
    announceIfChanged (deviceWarning);
    announceIfChanged (unusableLabel);
    announceIfChanged (errorLabel);
    if (getWidth() != 420 || getHeight() != height)
        setSize (420, height);
    repaint();
}

// Announces a notice to screen readers once for each appearance or change, not on every layout.
// The last text is kept under the label's title, and a hidden label counts as empty text. So a
// notice that goes away is stored as empty, and is spoken again when it returns.
void MidiLearnWindow::Panel::announceIfChanged (WrapLabel& label)
{
    const auto text = label.isVisible() ? label.getText() : juce::String();
    const auto title = label.getTitle();
    if (announced.containsKey (title) ? announced[title] == text : text.isEmpty())
        return;
    announced.set (title, text);
    if (text.isEmpty())
        return;
    if (onAnnounce)
        onAnnounce (text);
    else
        juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::high);
}

// Builds one row per entry of the target table, in table order, whether mapped or not. Widths are
// measured here so that paintRow need not measure text on each repaint.
void MidiLearnWindow::Panel::updateMappingList (const juce::var& st)
{
    rows.clear();
    const auto* mappings = st.getProperty ("mappings", {}).getArray();
    for (const auto& target : midi::buildTargetTable())
    {
        Row row { target.id, target.name, "Not mapped", 0, 0 };
        if (mappings != nullptr)
            for (const auto& m : *mappings)
                if (m.getProperty ("target", {}).toString() == target.id)
                {
                    row.secondary = m.getProperty ("sourceText", {}).toString();
                    const auto device = m.getProperty ("device", {}).toString();
                    if (device.isNotEmpty())
                        row.secondary << juce::String::fromUTF8 (" \xc2\xb7 ") << device;
                    break;
                }
        row.primaryWidth = ceilWidth (bodyFont, row.primary);
        row.secondaryWidth = ceilWidth (smallFont, row.secondary);
        rows.push_back (std::move (row));
    }
}

void MidiLearnWindow::Panel::prepareForChoosing (const juce::var& st)
{
    resetLearn();
    state = State::choosing;
    signature = stateSignature (st);
    updateMappingList (st);
    list.updateContent();
    // Rows follow the target table, so a target's index there serves as its row number. With no
    // last target, or one the table does not know, the first row is selected.
    const auto index = lastTarget.isEmpty() ? -1 : midi::targetIndex (lastTarget);
    selectedRow = index < 0 ? 0 : index;
    list.selectRow (selectedRow, true, true);
    updateVisibility();
    updateLearnTexts();
    // Scrolling comes after updateLearnTexts, which gives the list its height; before that the
    // list could not tell which rows are in view.
    list.scrollToEnsureRowIsOnscreen (selectedRow);
}

// Opens directly on a learn that is already armed. The state is set first because canCommit and
// the cooldown test it. As resetLearn has cleared hasSeen, an input already present is accepted at
// once, without a cooldown.
void MidiLearnWindow::Panel::prepareForLearning (const juce::var& st)
{
    resetLearn();
    state = State::learning;
    signature = stateSignature (st);
    updateFromLearnState (st);
    updateVisibility();
    updateLearnTexts();
}

// Starts a learn for the row's target and switches the panel to learning, using the reply itself
// as the first MIDI state. If the start is refused, the panel stays on the list and shows the
// error. The state check ignores a second activation once learning has begun.
void MidiLearnWindow::Panel::chooseTarget (int row)
{
    if (state != State::choosing || row < 0 || row >= (int) rows.size())
        return;
    listError.clear();
    const auto reply = calls.start (rows[(size_t) row].targetId);
    if (refused (reply))
    {
        listError = reply.getProperty ("error", {}).toString();
        ++failCount;
        updateLearnTexts();
        return;
    }
    // resetLearn turns the focus rings off, so their state is saved here and put back below.
    // Someone who picked the row with the keyboard then still sees where the focus is.
    const auto ringsShown = focusRings.visible;
    resetLearn();
    state = State::learning;
    signature = stateSignature (reply);
    updateFromLearnState (reply);
    updateVisibility();
    updateLearnTexts();
    if (focusRings.visible != ringsShown)
    {
        focusRings.visible = ringsShown;
        if (focusRings.onChanged)
            focusRings.onChanged();
    }
    // The list that held the focus is now hidden, so Cancel takes it and keeps the dialog usable
    // from the keyboard.
    if (cancelButton.isShowing())
        cancelButton.grabKeyboardFocus();
    if (onRecentre)
        onRecentre();
}

// Sends the accepted key and the user's choices, and closes the window on success. On refusal the
// learn stays open with the error, so the user can change something and try again.
void MidiLearnWindow::Panel::commit()
{
    if (! canCommit())
        return;
    errorText.clear();
    auto* options = new juce::DynamicObject();
    options->setProperty ("expectedKey", seenKey);
    // The type is sent only where the user had a choice between 7 and 14 bits, and soft takeover
    // only under the condition that enables its switch, so no option goes out that the panel did
    // not offer.
    if (canBe14bit)
        options->setProperty ("type", use14bit ? "cc14" : "cc7");
    options->setProperty ("mode", midi::modeText (mode));
    if (usable && mode == midi::Mode::absolute && targetKind == midi::TargetKind::continuous)
        options->setProperty ("softTakeover", softTakeover);
    // The var takes a counted reference to the options object, which is why it is created with new
    // and not deleted here.
    const auto reply = calls.commit (juce::var (options));
    if (refused (reply))
    {
        errorText = reply.getProperty ("error", {}).toString();
        if (errorText.isEmpty())
            errorText = "The control could not be learned.";
        ++failCount;
        updateLearnTexts();
        return;
    }
    if (onClose)
        onClose();
}

// Does nothing when there is no error, so the clicks and key presses that call it do not each
// cause a new layout.
void MidiLearnWindow::Panel::clearErrors()
{
    if (errorText.isEmpty() && listError.isEmpty())
        return;
    errorText.clear();
    listError.clear();
    updateLearnTexts();
}

// Ends the cooldown after a single tick. The controls are refreshed because OK was disabled while
// it ran.
void MidiLearnWindow::Panel::timerCallback()
{
    stopTimer();
    cooldown = false;
    updateModeControls();
}

// Gets the keys that the focused child did not use. Plain Return commits while learning, and is
// consumed even when OK is disabled, so it does not travel further up. Plain Escape cancels a
// learn and closes. Any other key clears a shown error and is passed on.
bool MidiLearnWindow::Panel::keyPressed (const juce::KeyPress& key)
{
    FocusRingState::show (&focusRings);
    const auto code = key.getKeyCode();
    if (code == juce::KeyPress::returnKey && noModifiers (key) && state == State::learning)
    {
        if (canCommit())
            commit();
        return true;
    }
    if (code == juce::KeyPress::escapeKey && noModifiers (key))
    {
        if (state == State::learning)
            calls.cancel();
        if (onClose)
            onClose();
        return true;
    }
    clearErrors();
    return false;
}

// Notes which switch row the press began in: 1 for 14-bit, 2 for soft takeover, 0 for neither.
// Together with mouseUp this lets the whole row, text included, work its switch.
void MidiLearnWindow::Panel::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getEventRelativeTo (this).getPosition();
    pressedRowArea = bitsSwitch.isVisible() && bitsRowArea.contains (p) ? 1
                   : softSwitch.isVisible() && softRowArea.contains (p) ? 2
                                                                        : 0;
}

void MidiLearnWindow::Panel::mouseUp (const juce::MouseEvent& e)
{
    const auto area = pressedRowArea;
    pressedRowArea = 0;
    const auto p = e.getEventRelativeTo (this).getPosition();
    auto* s = area == 1 ? &bitsSwitch : area == 2 ? &softSwitch
                                                  : nullptr;
    const auto& rect = area == 1 ? bitsRowArea : softRowArea;
    // Toggles only if the release is in the same row as the press. The switch is checked again
    // because it may have been disabled or hidden in between.
    if (s != nullptr && rect.contains (p) && s->isVisible() && s->isEnabled())
        s->toggle();
}

// The list box hands over ownership of the old component and takes that of the one returned. A row
// component is reused with its new number; anything else is deleted, which for null does nothing.
juce::Component* MidiLearnWindow::Panel::refreshComponentForRow (int row, bool selected, juce::Component* existing)
{
    if (auto* rowComp = dynamic_cast<RowComp*> (existing))
    {
        rowComp->row = row;
        rowComp->selected = selected;
        rowComp->repaint();
        return rowComp;
    }
    delete existing;
    return new RowComp (*this, row, selected);
}

void MidiLearnWindow::Panel::returnKeyPressed (int row)
{
    FocusRingState::show (&focusRings);
    chooseTarget (row);
}

juce::String MidiLearnWindow::Panel::getNameForRow (int row)
{
    if (row < 0 || row >= (int) rows.size())
        return {};
    return rows[(size_t) row].primary + ", " + rows[(size_t) row].secondary;
}

// Draws the primary text from the left and the secondary from the right, 16 px in from each edge,
// with the primary served first. With w = 372 and a primary of 200 px, a is 340 and the secondary
// may have 124 px. If it needs 90, it runs from x = 266 to 356 and the primary gets 234 px,
// leaving a 16 px gap.
void MidiLearnWindow::Panel::paintRow (juce::Graphics& g, int row, bool selected, bool hovered, bool pressed, int w,
                                       int h)
{
    if (row < 0 || row >= (int) rows.size())
        return;
    const auto& r = rows[(size_t) row];
    const auto card = juce::Rectangle<int> (0, 4, w, juce::jmax (0, h - 8)).toFloat();
    if (hovered)
    {
        g.setColour (juce::Colour (pressed ? 0x1f0a84ffu : 0x0f0a84ffu));
        g.fillRoundedRectangle (card, 8.0f);
    }
    if (selected)
    {
        g.setColour (palette::accent);
        g.drawRoundedRectangle (card.reduced (1.0f), 8.0f, 2.0f);
    }
    const auto a = juce::jmax (0, w - 32);
    auto s = a - r.primaryWidth;
    // Keeps 16 px clear between the texts; if that leaves no pixel for the secondary text, it is
    // dropped altogether.
    s = s < 17 ? 0 : s - 16;
    s = juce::jmin (s, r.secondaryWidth);
    g.setFont (smallFont);
    g.setColour (palette::secondaryText);
    g.drawText (r.secondary, 16 + a - s, 0, s, h, juce::Justification::centredRight, true);
    const auto p = (a - s) - juce::jmin (a - s, 16);
    g.setFont (bodyFont);
    g.setColour (palette::primaryText);
    g.drawText (r.primary, 16, 0, p, h, juce::Justification::centredLeft, true);
}

// Puts the icon in the 24 px to the left of the label, centred on the height of one line of small
// text, so it stays beside the first line when a notice wraps. The saved graphics state undoes the
// shift afterwards.
void MidiLearnWindow::Panel::paintNoticeIcon (juce::Graphics& g, const WrapLabel& label, bool warningIcon)
{
    juce::Graphics::ScopedSaveState save (g);
    g.addTransform (juce::AffineTransform::translation ((float) label.getX() - 24.0f,
                                                        (float) label.getY() + (smallFont.getHeight() - 16.0f) / 2.0f));
    g.setColour (warningIcon ? palette::warning : palette::error);
    const juce::PathStrokeType stroke (1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    if (warningIcon)
    {
        g.strokePath (warningPath, stroke);
        g.fillPath (warningDotPath);
    }
    else
        g.strokePath (errorPath, stroke);
}

void MidiLearnWindow::Panel::paint (juce::Graphics& g)
{
    g.fillAll (palette::background);
    if (deviceWarning.isVisible())
        paintNoticeIcon (g, deviceWarning, true);
    if (unusableLabel.isVisible())
        paintNoticeIcon (g, unusableLabel, true);
    if (errorLabel.isVisible())
        paintNoticeIcon (g, errorLabel, false);
}

// The rings reach 3 px beyond the buttons, where a button cannot paint itself, so the panel draws
// them on top of its children.
void MidiLearnWindow::Panel::paintOverChildren (juce::Graphics& g)
{
    for (auto* button : { &cancelButton, &okButton })
        if (button->isVisible() && button->showFocusRing && button->hasKeyboardFocus (false) && focusRings.visible)
        {
            g.setColour (palette::accent);
            g.drawRoundedRectangle (button->getBounds().expanded (3).toFloat(), 11.0f, 2.0f);
        }
}

//==============================================================================
MidiLearnWindow::MidiLearnWindow (VasqController& c)
    : juce::DocumentWindow ("MIDI learn", palette::background, juce::DocumentWindow::closeButton, false), controller (c)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    // The window owns the panel as its content; the pointer kept here is just for access. Passing
    // true to setContentOwned makes the window follow the panel when updateLearnTexts resizes it.
    panel = new Panel (controller);
    panel->setSize (420, 520);
    panel->onClose = [this] { closeAction(); };
    panel->onRecentre = [this] { centreOnOwner (ownerRef.getComponent()); };
    setContentOwned (panel, true);
    addToDesktop();
}

MidiLearnWindow::~MidiLearnWindow()
{
    if (isCurrentlyModal (false))
        exitModalState (0);
    // Cleared before the content is deleted, so the null checks in closeAction and
    // closeButtonPressed hold if either runs during teardown.
    panel = nullptr;
    clearContentComponent();
    ownerRef = nullptr;
}

// Lets the tray icon go on receiving events while this window is modal. The walk up the parents
// also covers components inside the icon.
bool MidiLearnWindow::canModalEventBeSentToComponent (const juce::Component* c)
{
    for (; c != nullptr; c = c->getParentComponent())
        if (dynamic_cast<const juce::SystemTrayIconComponent*> (c) != nullptr)
            return true;
    return false;
}

// The shared end of every way to close. Open menus, such as the mode box's list, go first and the
// modal state ends before the window hides. Running it twice does no harm, as the modal state is
// checked and a reset of an idle panel changes nothing.
void MidiLearnWindow::closeAction()
{
    juce::PopupMenu::dismissAllActiveMenus();
    if (isCurrentlyModal (false))
        exitModalState (0);
    setVisible (false);
    if (panel != nullptr)
        panel->resetLearn();
}

// The title bar's close button acts like Cancel: a learn in progress is cancelled first, while the
// state still says so.
void MidiLearnWindow::closeButtonPressed()
{
    if (panel != nullptr && panel->state == Panel::State::learning)
        panel->calls.cancel();
    closeAction();
}

// Centres on the owner's top-level window if that is showing and not minimised, since a minimised
// window has no useful position on screen. Otherwise the window is centred by itself.
void MidiLearnWindow::centreOnOwner (juce::Component* owner)
{
    if (owner != nullptr)
        if (auto* top = owner->getTopLevelComponent(); top != nullptr && top->isShowing())
        {
            auto* resizable = dynamic_cast<juce::ResizableWindow*> (top);
            if (resizable == nullptr || ! resizable->isMinimised())
            {
                centreAroundComponent (top, getWidth(), getHeight());
                return;
            }
        }
    centreWithSize (getWidth(), getHeight());
}

// Shows the window for the state that prepareForChoosing or prepareForLearning has set up, so one
// of them has to run first. If it is already visible, it is just centred again and brought to the
// front, which avoids entering the modal state twice.
void MidiLearnWindow::present (juce::Component* owner)
{
    // Remembered so that onRecentre can centre the window again when the panel changes height
    // after a target is chosen.
    ownerRef = owner;
    centreOnOwner (owner);
    if (! isVisible())
    {
        setVisible (true);
        enterModalState (true, nullptr, false);
    }
    toFront (true);
    if (panel == nullptr)
        return;
    // Focus is set last, once the window is visible and in front, because a component that is not
    // showing cannot take it. The list gets it for choosing, so the arrow keys work at once; while
    // learning it goes to Cancel.
    if (panel->state == Panel::State::choosing)
    {
        panel->list.scrollToEnsureRowIsOnscreen (panel->selectedRow);
        panel->list.grabKeyboardFocus();
    }
    else
        panel->cancelButton.grabKeyboardFocus();
}
} // namespace velko::vasq
