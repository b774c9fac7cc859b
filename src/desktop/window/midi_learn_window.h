#pragma once

#include "desktop/midi/midi_mapping.h"
#include "desktop/window/learn_widgets.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <vector>

namespace velko::vasq
{
class VasqController;

/** The native MIDI learn dialog: choose one of the twenty targets, then watch what the MIDI
    engine saw, pick mode, 14-bit pairing and soft takeover, and commit or cancel. It reads the
    MIDI state objects it is handed and acts only through the controller's midiLearnStart,
    midiLearnCommit and midiLearnCancel. Modal while shown (the tray icon still gets its events).

    Threads: the message thread only; the cooldown timer is a message-thread timer. */
class MidiLearnWindow final : public juce::DocumentWindow
{
public:
    class Panel;

    explicit MidiLearnWindow (VasqController& controller);
    ~MidiLearnWindow() override;

    bool canModalEventBeSentToComponent (const juce::Component*) override;
    void closeButtonPressed() override;

    void centreOnOwner (juce::Component* owner);
    void present (juce::Component* owner);
    /** The close action: menus dismissed, modal state left, hidden, panel reset. */
    void closeAction();
    Panel& getPanel() noexcept { return *panel; }

private:
    juce::Component::SafePointer<juce::Component> ownerRef;
    VasqController& controller;
    Panel* panel = nullptr; // owned as the window's content
};

class MidiLearnWindow::Panel final : public juce::Component, public juce::ListBoxModel, private juce::Timer
{
public:
    enum class State
    {
        idle = 0,
        choosing = 1,
        learning = 2
    };

    struct Row
    {
        juce::String targetId, primary, secondary;
        int primaryWidth = 0, secondaryWidth = 0;
    };

    explicit Panel (VasqController& controller);
    ~Panel() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override {}
    int getNumRows() override { return (int) rows.size(); }
    void paintListBoxItem (int, juce::Graphics&, int, int, bool) override {}
    juce::Component* refreshComponentForRow (int row, bool selected, juce::Component* existing) override;
    void returnKeyPressed (int row) override;
    juce::String getNameForRow (int row) override;

    void resetLearn();
    void setMidiState (const juce::var& state);
    static juce::String stateSignature (const juce::var& state);
    void updateFromLearnState (const juce::var& state);
    void updateMappingList (const juce::var& state);
    void updateVisibility();
    void updateLearnTexts();
    void updateAllowedModes();
    void updateModeControls();
    bool canCommit() const;
    void chooseTarget (int row);
    void commit();
    void clearErrors();
    /** The steps of opening for choosing, after the window exists (the learn menu's item 2). */
    void prepareForChoosing (const juce::var& state);
    /** The steps of opening for learning a freshly armed learn. */
    void prepareForLearning (const juce::var& state);

    std::function<void()> onClose, onRecentre;
    /** The controller's three learn calls (tests record them); each answers a MIDI state. */
    struct LearnCalls
    {
        std::function<juce::var (const juce::String& target)> start;
        std::function<juce::var (const juce::var& options)> commit;
        std::function<juce::var()> cancel;
    };
    LearnCalls calls;
    /** Where announcements go; the JUCE announcement unless set (tests record). */
    std::function<void (const juce::String&)> onAnnounce;

    // Read by the window, the main window and the tests.
    State state = State::idle;
    juce::String learnTarget, lastTarget, targetName, signature, listError, errorText, seenKey;
    int selectedRow = 0;
    bool cooldown = false;
    /** Ends the cooldown as its timer does. */
    void endCooldown() { timerCallback(); }
    bool isCooldownRunning() const { return isTimerRunning(); }
    juce::ListBox list;
    WrapLabel titleLabel { "Title" }, inputHeading { "MIDI input label" }, inputLabel { "MIDI input" },
        currentLabel { "Current mapping" }, deviceWarning { "Device warning" }, deviceHint { "Device hint" },
        unusableLabel { "Unusable message" }, modeLabel { "Mode label" }, bitsLabel { "14-bit label" },
        softLabel { "Soft takeover label" }, softHelp { "Soft takeover help" }, errorLabel { "Error" };
    juce::ComboBox modeBox;
    Switch bitsSwitch, softSwitch;
    BrandButton cancelButton { "Cancel" }, okButton { "OK" };
    juce::Rectangle<int> bitsRowArea, softRowArea;
    FocusRingState focusRings;
    std::vector<Row> rows;
    std::vector<midi::Mode> allowedModes;
    midi::Mode mode = midi::Mode::absolute;
    bool usable = false, canBe14bit = false, use14bit = false, softTakeover = false, anyDeviceOpen = true;

private:
    class ClickWatcher;
    class RowComp;

    void timerCallback() override;
    int layoutLabel (WrapLabel& label, const juce::String& text, const juce::Font& font, juce::Colour colour,
                     int width);
    void place (WrapLabel& label, const juce::String& text, const juce::Font& font, juce::Colour colour, int x,
                int y, int width);
    void announceIfChanged (WrapLabel& label);
    void moveFocusOffBeforeDisabling (juce::Component& c);
    void paintNoticeIcon (juce::Graphics& g, const WrapLabel& label, bool warningIcon);
    void paintRow (juce::Graphics& g, int row, bool selected, bool hovered, bool pressed, int w, int h);
    void applyDefaults();
    midi::SourceType effectiveType() const;

    VasqController& controller;
    juce::Font titleFont, bodyFont, smallFont;
    juce::Path warningPath, warningDotPath, errorPath;
    std::unique_ptr<ClickWatcher> clickWatcher;
    int pressedRowArea = 0;
    int failCount = 0, failCountAtMouseDown = 0;
    juce::String lastSeenDevice, seenText, seenDevice, currentMappingText;
    juce::StringPairArray announced { true };
    std::vector<midi::Mode> shownModes;
    midi::SourceType seenType = midi::SourceType::cc7;
    midi::TargetKind targetKind = midi::TargetKind::continuous;
    int number = -1, channel = -1;
    bool hasSeen = false, seenTypeKnown = false;
};
} // namespace velko::vasq
