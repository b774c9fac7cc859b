/*
 * Runs the life cycle of MIDI control, the learn sequence and the state report, with MidiControl
 * as a thin front over Impl. Start loads the stored mappings and starts the hub; learnStart arms a
 * capture, and once a message has been seen, learnCommit turns it into a mapping. A touched
 * control is only stored in an atomic, and the asynchronous update later takes it over on the
 * message thread and calls notify. The learn calls make their checks before they touch the learn
 * state or the mappings, so a refusal leaves both as they were.
 */
#include "desktop/midi/midi_control.h"

#include "desktop/shell/host_log.h"

namespace velko::vasq
{
namespace
{
// The default clock: a juce::Timer whose ticks arrive on the message thread, where the engine does
// its work. It stops itself on destruction, so no tick reaches a clock that is going away.
class JuceRetryClock final : public MidiControl::RetryClock, private juce::Timer
{
public:
    ~JuceRetryClock() override { stopTimer(); }
    void start (int periodMs) override { startTimer (periodMs); }
    void stop() override { stopTimer(); }
    bool isRunning() const override { return isTimerRunning(); }

private:
    void timerCallback() override
    {
        if (onTick)
            onTick();
    }
};

void log (const juce::String& message)
{
    HostLog::log ("midi", message);
}
} // namespace

//==============================================================================
MidiControl::MidiControl() : MidiControl (Callbacks {}) {}

// impl is declared before the reference members and is therefore built first, which lets them bind
// to its fields. They stay valid for the object's whole life because impl is never replaced.
MidiControl::MidiControl (Callbacks callbacks, std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs,
                          std::unique_ptr<RetryClock> clock)
    : impl (std::make_unique<Impl> (std::move (callbacks), std::move (inputs), std::move (clock))),
      processor (impl->loader),
      volumeParameter (impl->volumeParameter),
      volumeStart (impl->volumeRange.start),
      volumeEnd (impl->volumeRange.end),
      volumeSkew (impl->volumeRange.skew),
      selfTest (impl->selfTest),
      lastTouched (impl->lastTouched),
      onChange (impl->notify),
      persist (impl->persist)
{
}

MidiControl::~MidiControl() = default;

//==============================================================================
MidiControl::Impl::Impl (Callbacks callbacks, std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs,
                         std::unique_ptr<RetryClock> clock)
    : notify (std::move (callbacks.notify)), persist (std::move (callbacks.persist)), hub (std::move (inputs)), retryClock (clock != nullptr ? std::move (clock) : std::make_unique<JuceRetryClock>())
{
    // The hooks capture this, so the destructor has to silence the hub and the clock before the
    // fields these handlers use are gone.
    hub.onMessages = [this] { drainMidi(); };
    hub.onChanged = [this] (bool openedAny, bool settingsChanged) { deviceChanged (openedAny, settingsChanged); };
    retryClock->onTick = [this] { retryTick(); };
}

// Does its own teardown instead of calling stop(), which returns early when the engine is not
// running. The clock and the pending update go first, then the hub, and its hooks are cleared last
// because the hub is destroyed after the mappings and the learn state.
MidiControl::Impl::~Impl()
{
    retryClock->stop();
    cancelPendingUpdate();
    hub.stop();
    hub.onMessages = nullptr;
    hub.onChanged = nullptr;
}

void MidiControl::Impl::clearLearn()
{
    learn = LearnState {};
}

void MidiControl::Impl::start (const juce::var& midiSettings)
{
    // A second start is ignored, so new settings take effect only after a stop.
    if (isRunning)
        return;
    if (selfTest && ! hub.started)
        hub.suspended = true; // a self-test opens no input
    const auto stored = midi::readSettings (midiSettings);
    // What start received, so that an object that reads back unchanged is not written again.
    lastPersistedJson = midi::settingsText (midiSettings);
    mappings.clear();
    setMappings (stored.mappings, {});
    volumeStepper.invalidate();
    clearLearn();
    // Must be set before postRefresh below, which does nothing while the engine is not running.
    isRunning = true;
    // The hub is told whether it is needed before it is started, so with nothing mapped it begins
    // idle.
    hub.setActive (! mappings.empty());
    if (! selfTest)
        log ("start: " + juce::String ((int) mappings.size()) + " mapping(s)" + (mappings.empty() ? ", devices idle: nothing mapped" : ""));
    if (! hub.started)
        hub.start (stored.devices);
    // The rewrite below drops what could not be read (say, entries of a newer version): say so.
    if (stored.unreadable > 0)
        log ("midi: " + juce::String (stored.unreadable) + " stored entries not readable");
    persistIfChanged();
    postRefresh();
}

void MidiControl::Impl::stop()
{
    if (! isRunning)
        return;
    clearLearn();
    hub.stop();
    hub.active = false; // no reconcile: the hub is stopped
    isRunning = false;
    retryClock->stop();
    // The mappings stay in the list and lose only their run state, such as pickup and 14-bit
    // halves; the next start replaces them from its settings.
    for (auto& m : mappings)
        m.reset();
    volumeStepper.invalidate();
}

// The devices are wanted while something is mapped or a learn is armed. With no mappings, arming a
// learn turns the hub active and cancelling it turns it idle again. Call this after each change to
// either condition; when the answer is the same as before, it does nothing.
void MidiControl::Impl::updateActivity()
{
    const bool wanted = ! mappings.empty() || learn.armed;
    if (wanted == hub.active)
        return;
    if (isRunning && ! selfTest)
        log (wanted ? "devices active" : "devices idle: nothing mapped");
    hub.setActive (wanted);
    applyRetryRule();
}

juce::var MidiControl::Impl::learnStart (const juce::String& targetId)
{
    if (selfTest)
        return stateVarWithError ("MIDI is off during a self-test");
    if (! isRunning)
        return stateVarWithError ("MIDI is not running");
    if (midi::targetIndex (targetId) < 0)
        return stateVarWithError ("Unknown target: " + targetId);
    // Reached only after the checks above, so a refused call leaves an earlier learn armed.
    // Clearing here drops what that learn had captured, so it cannot be committed to the new
    // target.
    clearLearn();
    learn.armed = true;
    learn.target = targetId;
    log ("learn armed: " + targetId);
    updateActivity();
    hub.retryFailedOpens();
    postRefresh();
    return stateVar();
}

juce::var MidiControl::Impl::learnLastTouched()
{
    if (selfTest)
        return stateVarWithError ("MIDI is off during a self-test");
    if (! isRunning)
        return stateVarWithError ("MIDI is not running");
    // Taking the value out leaves -1 behind, so the asynchronous update still on its way does not
    // handle the same touch again. The postRefresh below makes up for the notify it would have
    // sent.
    const auto pending = pendingTouched.exchange (-1);
    if (pending >= 0 && pending != lastTouched)
    {
        lastTouched = pending;
        postRefresh();
    }
    // Also keeps the table access below in range: lastTouched is -1 until a control has been
    // touched.
    if (lastTouched < 0 || lastTouched >= (int) midi::buildTargetTable().size())
        return stateVarWithError ("Touch a control in the Loader first");
    return learnStart (midi::buildTargetTable()[(size_t) lastTouched].id);
}

juce::var MidiControl::Impl::learnCommit (const juce::var& options)
{
    if (selfTest)
        return stateVarWithError ("MIDI is off during a self-test");
    if (! isRunning)
        return stateVarWithError ("MIDI is not running");
    if (! learn.armed)
        return stateVarWithError ("Learn is not active");
    if (! learn.seen)
        return stateVarWithError ("Nothing learned yet");
    const auto* row = midi::targetRow (learn.target);
    if (row == nullptr)
        return stateVarWithError ("Unknown target: " + learn.target);
    auto* optionObject = options.getDynamicObject();
    // Void options are accepted and mean that the defaults are used; any other value that is not
    // an object is refused.
    if (! options.isVoid() && optionObject == nullptr)
        return stateVarWithError ("Learn options must be an object");
    // The caller can send the key it was showing. If another control was moved in the meantime,
    // seenKey differs and the commit is refused, so the user does not bind an input they have not
    // seen.
    if (optionObject != nullptr && optionObject->hasProperty ("expectedKey")
        && options["expectedKey"].toString() != learn.seenKey)
        return stateVarWithError ("The MIDI input changed, check it and press OK again");
    const auto type = learn.seenSource.type;
    if (midi::modesFor (row->kind, type).empty())
        return stateVarWithError (midi::sourceText (learn.seenSource) + " cannot control " + row->name);

    // Starts from the captured source with the default mode and soft takeover for this kind of
    // target; the options then change only this draft.
    midi::Mapping m;
    m.target = learn.target;
    m.type = type;
    m.channel = learn.seenSource.channel;
    m.number = learn.seenSource.number;
    m.mode = midi::defaultMode (row->kind, type);
    m.softTakeover = midi::defaultSoftTakeover (row->kind, type);
    m.device = learn.seenDevice;
    if (optionObject != nullptr)
    {
        // The edits go to a second object, so an error returns before the draft or the stored list
        // has changed.
        midi::Mapping edited;
        if (const auto error = midi::applyMappingChanges (m, options, edited); error.isNotEmpty())
            return stateVarWithError (error);
        m = edited;
    }
    auto list = copyMappings();
    midi::replaceMapping (list, m);
    setMappings (list, learn.target);
    volumeStepper.invalidate();

    // Only the armed flag is dropped: target and seen stay set, so the state can still show what
    // was bound. The source, key and text are taken again from the final mapping, since the
    // options may have changed them.
    learn.armed = false;
    learn.seenSource = m.source();
    learn.seenKey = midi::sourceKey (learn.seenSource);
    learn.seenText = midi::sourceText (learn.seenSource);
    log ("learn bound: " + learn.target + " <- " + learn.seenText + " (" + escapeForLog (learn.seenDevice) + ") "
         + midi::modeText (m.mode) + (m.softTakeover ? " soft-takeover" : ""));
    // Runs after the list is stored and the learn disarmed, so the hub is judged once, on the
    // final state, and does not go idle in between.
    updateActivity();
    postRefresh();
    persistIfChanged();
    return stateVar();
}

juce::var MidiControl::Impl::learnCancel()
{
    if (learn.armed)
        log ("learn cancelled: " + learn.target);
    // The target outlives a commit, so a cancel also clears the leftovers of a finished learn, not
    // just an armed one.
    if (learn.armed || learn.target.isNotEmpty())
    {
        clearLearn();
        updateActivity();
        postRefresh();
    }
    return stateVar();
}

// Leaves lastTouched alone, since that belongs to the message thread. Only the newest touch is
// kept: if two controls are touched before the update runs, the second index overwrites the first.
void MidiControl::Impl::noteTouched (const juce::String& targetId)
{
    const auto index = midi::targetIndex (targetId);
    if (index < 0)
        return;
    pendingTouched.store (index);
    triggerAsyncUpdate();
}

void MidiControl::Impl::postRefresh()
{
    if (! isRunning)
        return;
    // The flag tells the update that a notify was asked for; without it, a wake-up caused by
    // touching the same control again sends none.
    refreshPending.store (true);
    triggerAsyncUpdate();
}

// Empties both mailboxes first and sends at most one notify. With lastTouched at 2, a touch of 5
// notifies once even if a refresh is pending too, while another touch of 2 notifies only with a
// refresh. The index is written before notify, so a state read from there is current. While the
// engine is stopped the touch is still recorded, silently.
void MidiControl::Impl::handleAsyncUpdate()
{
    const bool refresh = refreshPending.exchange (false);
    const int touched = pendingTouched.exchange (-1);
    if (touched >= 0 && touched != lastTouched)
    {
        lastTouched = touched;
        if (isRunning && notify)
            notify();
    }
    else if (refresh && isRunning && notify)
        notify();
}

//==============================================================================
juce::var MidiControl::Impl::toSettingsVar() const
{
    return midi::settingsVar (hub.settings(), copyMappings());
}

// Builds a fresh snapshot on each call. The objects are created with new and handed to a
// juce::var, which then owns them by reference count.
juce::var MidiControl::Impl::stateVar() const
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("available", ! selfTest);
    state->setProperty ("idle", isRunning && ! selfTest && ! hub.active);

    juce::Array<juce::var> devices;
    if (! selfTest)
        for (const auto& e : hub.entries)
        {
            auto* d = new juce::DynamicObject();
            d->setProperty ("id", e->identifier);
            d->setProperty ("name", e->name);
            d->setProperty ("enabled", e->enabled);
            d->setProperty ("present", e->present);
            d->setProperty ("open", e->open);
            d->setProperty ("idle", e->idle);
            d->setProperty ("error", e->lastError);
            devices.add (juce::var (d));
        }
    state->setProperty ("devices", devices);

    juce::Array<juce::var> targetList;
    for (const auto& t : midi::buildTargetTable())
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", t.id);
        o->setProperty ("name", t.name);
        o->setProperty ("kind", midi::kindText (t.kind));
        o->setProperty ("mapped", std::any_of (mappings.begin(), mappings.end(), [&] (const RuntimeMapping& r) { return r.mapping.target == t.id; }));
        targetList.add (juce::var (o));
    }
    state->setProperty ("targets", targetList);

    auto modeTexts = [] (const std::vector<midi::Mode>& modes) {
        juce::Array<juce::var> texts;
        for (auto mode : modes)
            texts.add (midi::modeText (mode));
        return texts;
    };

    juce::Array<juce::var> mappingList;
    for (size_t i = 0; i < mappings.size(); ++i)
    {
        const auto& m = mappings[i].mapping;
        const auto* row = midi::targetRow (m.target);
        const auto kind = midi::targetKind (m.target);
        auto* o = new juce::DynamicObject();
        // The position in the current list, so it may point to a different mapping once the list
        // has changed.
        o->setProperty ("index", (int) i);
        o->setProperty ("target", m.target);
        // A target without a table row is shown by its id.
        o->setProperty ("targetName", row != nullptr ? row->name : m.target);
        o->setProperty ("type", midi::typeText (m.type));
        o->setProperty ("channel", m.channel);
        o->setProperty ("number", m.number);
        o->setProperty ("sourceText", midi::sourceText (m.source()));
        o->setProperty ("mode", midi::modeText (m.mode));
        o->setProperty ("softTakeover", m.softTakeover);
        o->setProperty ("softTakeoverApplies", midi::softTakeoverApplies (kind, m.mode));
        o->setProperty ("modes", modeTexts (midi::modesFor (kind, m.type)));
        o->setProperty ("canBe14bit", midi::canBe14bit (kind, m.type, m.number));
        o->setProperty ("device", m.device);
        mappingList.add (juce::var (o));
    }
    state->setProperty ("mappings", mappingList);

    const auto* row = midi::targetRow (learn.target);
    std::vector<midi::Mode> modes;
    if (row != nullptr && learn.seen)
        modes = midi::modesFor (row->kind, learn.seenSource.type);
    // True only when the target has a row and a message was seen that can drive it. The lines
    // below rely on this: each tests usable before it dereferences row, which may be null.
    const bool usable = ! modes.empty();
    auto* l = new juce::DynamicObject();
    l->setProperty ("active", learn.armed);
    l->setProperty ("target", learn.target);
    l->setProperty ("targetName", row != nullptr ? row->name : juce::String());
    l->setProperty ("seenText", learn.seenText);
    l->setProperty ("seenKey", learn.seenKey);
    l->setProperty ("seenType", learn.seen ? midi::typeText (learn.seenSource.type) : juce::String());
    l->setProperty ("seenDevice", learn.seenDevice);
    l->setProperty ("usable", usable);
    l->setProperty ("modes", modeTexts (modes));
    l->setProperty ("canBe14bit", usable && midi::canBe14bit (row->kind, learn.seenSource.type, learn.seenSource.number));
    l->setProperty ("defaultMode", usable ? midi::modeText (midi::defaultMode (row->kind, learn.seenSource.type)) : juce::String());
    l->setProperty ("defaultSoftTakeover", usable && midi::defaultSoftTakeover (row->kind, learn.seenSource.type));
    state->setProperty ("learn", juce::var (l));

    const auto& table = midi::buildTargetTable();
    auto* touched = new juce::DynamicObject();
    const bool known = lastTouched >= 0 && lastTouched < (int) table.size();
    touched->setProperty ("target", known ? table[(size_t) lastTouched].id : juce::String());
    touched->setProperty ("name", known ? table[(size_t) lastTouched].name : juce::String());
    state->setProperty ("lastTouched", juce::var (touched));
    state->setProperty ("dropped", hub.droppedTotal());
    return juce::var (state);
}

juce::var MidiControl::Impl::stateVarWithError (const juce::String& error) const
{
    auto state = stateVar();
    // stateVar always wraps a DynamicObject, so the pointer needs no null check.
    state.getDynamicObject()->setProperty ("error", error);
    return state;
}

juce::var MidiControl::Impl::stateVarWith (const juce::String& error) const
{
    return error.isEmpty() ? stateVar() : stateVarWithError (error);
}
} // namespace velko::vasq
