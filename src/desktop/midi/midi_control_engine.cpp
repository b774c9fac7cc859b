// The engine half of MidiControl::Impl: draining the hub, matching messages against the
// mappings, each mode's arithmetic and its effect on the loader, the learn capture, carrying
// run-time state across a new mapping list, persisting and the retry of failed opens.

#include "desktop/midi/midi_control.h"

#include <cmath>

namespace velko::vasq
{
namespace
{
// The message kinds the engine tells apart. handleMessage turns a note-on with velocity 0 into
// noteOff, so code after it never has to check for that form.
enum Kind
{
    noteOff,
    noteOn,
    controlChange,
    pitchBend
};

/** LoaderVolume: the loader's "volume" parameter as the volume stepper steps it; setting
    goes through the loader's own volume setter. Built on the stack for one step. */
class LoaderVolume final : public RezovErizo::KnobPlugin::GainParam
{
public:
    LoaderVolume (LoaderTargets& l, juce::RangedAudioParameter& p) : loader (l), parameter (p) {}
    float normalisedValue() const override { return parameter.getValue(); }
    float value() const override { return parameter.convertFrom0to1 (parameter.getValue()); }
    float toNormalised (float gain) const override { return parameter.convertTo0to1 (gain); }
    // The loader's setter takes a gain, not a normalised position, so the value is converted back
    // first.
    void setNormalised (float normalised) override { loader.setVolumeWithGesture (parameter.convertFrom0to1 (normalised)); }
    float minimum() const override { return parameter.getNormalisableRange().start; }
    float maximum() const override { return parameter.getNormalisableRange().end; }

private:
    LoaderTargets& loader;
    juce::RangedAudioParameter& parameter;
};

// Controllers that cannot be learned: by the MIDI standard, data entry (6, 38), increment,
// decrement and parameter selection (96 to 101) and channel mode messages (120 up). captureLearn
// returns on them before it touches its history.
bool excludedFromLearn (int controller)
{
    return controller == 6 || controller == 38 || (controller >= 96 && controller <= 101) || controller >= 120;
}
} // namespace

// Targets set directly win over the processor. Otherwise an adapter for the processor is built on
// first use and kept until the loader pointer changes. Returns null when there is neither, which
// applyValue checks before it calls the volume methods.
LoaderTargets* MidiControl::Impl::currentLoader()
{
    if (targets != nullptr)
        return targets;
    if (loader == nullptr)
        return nullptr;
    if (processorTargetsOf != loader)
    {
        processorTargets = makeProcessorTargets (*loader);
        processorTargetsOf = loader;
    }
    return processorTargets.get();
}

void MidiControl::Impl::drainMidi()
{
    if (! isRunning)
        return;
    hub.drain ([this] (const MidiInputHub::Message& m) { handleMessage (m); });
}

void MidiControl::Impl::handleMessage (const MidiInputHub::Message& message)
{
    // The low nibble counts channels from 0 while mappings count from 1: status 0xB2 is a control
    // change on channel 3.
    const int high = message.status & 0xF0;
    const int channel = (message.status & 0x0F) + 1;
    const int d1 = message.data1 & 127, d2 = message.data2 & 127;
    int kind, number = 0, value = 0;
    // For pitch bend data1 is the low half: d1 = 0 and d2 = 64 give 8192, the middle of 0 to
    // 16383.
    if (high == 0x80)
        kind = noteOff, number = d1;
    else if (high == 0x90)
        kind = d2 != 0 ? noteOn : noteOff, number = d1, value = d2;
    else if (high == 0xB0)
        kind = controlChange, number = d1, value = d2;
    else if (high == 0xE0)
        kind = pitchBend, value = d2 * 128 + d1;
    else
        return;

    // Capture runs before the swallow test, so the very message that makes a control the seen one
    // is already kept from the mappings. Other controls go on working while learn is armed.
    if (learn.armed)
    {
        captureLearn (message, kind, number);
        if (swallowed (kind, channel, number))
            return;
    }

    for (auto& m : mappings)
    {
        const auto& mapping = m.mapping;
        if (mapping.channel != channel)
            continue;
        // Stays empty when the message does not concern this mapping, since 0 is a real value.
        // Notes give only 127 or 0, without their velocity. The loop does not stop at a match, so
        // one control can drive several mappings.
        std::optional<int> raw;
        if (kind == controlChange)
        {
            if (mapping.type == midi::SourceType::cc7 && mapping.number == number)
                raw = value;
            else if (mapping.type == midi::SourceType::cc14 && mapping.number == number)
            {
                // A 14-bit mapping stores the controller number of its high half; the low half
                // comes 32 higher. The high half takes effect at once with the stored low half:
                // with lsb 5, an msb of 64 gives 8197.
                m.msb = value;
                raw = m.msb * 128 + m.lsb;
            }
            else if (mapping.type == midi::SourceType::cc14 && mapping.number == number - 32)
            {
                // A low half alone has no meaning until a high half has come, so until then it is
                // only stored.
                m.lsb = value;
                if (m.msb >= 0)
                    raw = m.msb * 128 + m.lsb;
            }
        }
        else if (kind == pitchBend)
        {
            if (mapping.type == midi::SourceType::pitchBend)
                raw = value;
        }
        else if (mapping.type == midi::SourceType::note && mapping.number == number)
            raw = kind == noteOn ? 127 : 0;

        if (raw)
        {
            // lastRaw is updated after the call because applyValue compares the new value with the
            // previous one to find an edge.
            applyValue (m, *raw);
            m.lastRaw = *raw;
        }
    }
}

// Turns a message into a source and makes it the seen control. Note-offs are ignored, so releasing
// a key does not replace what was learned. A controller pair is captured as the 7-bit source of
// its high half.
void MidiControl::Impl::captureLearn (const MidiInputHub::Message& message, int kind, int number)
{
    midi::Source source;
    source.channel = (message.status & 0x0F) + 1;
    if (kind == noteOn)
        source = { midi::SourceType::note, source.channel, number };
    else if (kind == pitchBend)
        source = { midi::SourceType::pitchBend, source.channel, 0 };
    else if (kind == controlChange && ! excludedFromLearn (number))
        source = { midi::SourceType::cc7, source.channel, number };
    else
        return;

    // Each input has one record, its latest capture, so messages from another device cannot come
    // between the two halves of a pair.
    auto record = std::find_if (learn.ccHistory.begin(), learn.ccHistory.end(),
                                [&] (const LearnState::Capture& c) { return c.input == message.entryId; });
    if (record == learn.ccHistory.end())
    {
        learn.ccHistory.push_back ({ message.entryId, source.type, source.channel, source.number, message.timeMs, false });
        learn.pairSeen = false;
    }
    else if (source.type == midi::SourceType::cc7 && number >= 32 && number <= 63 && record->type == midi::SourceType::cc7
             && record->channel == source.channel)
    {
        // A pair is the low half less than 21 ms after its high half, or the same low half again
        // after a recognised pair. CC 1 at 1000 ms and CC 33 at 1008 make a pair; CC 33 at 1030
        // would be seen as a control of its own. The unsigned difference stays right when the
        // millisecond counter wraps.
        const bool pair = (record->number == number - 32 && (std::uint32_t) (message.timeMs - record->timeMs) < 21)
                       || (record->number == number && record->pair);
        *record = { message.entryId, midi::SourceType::cc7, source.channel, number, message.timeMs, pair };
        learn.pairSeen = pair;
        if (pair)
            return; // the LSB half: the seen control stays on its MSB
    }
    else
    {
        *record = { message.entryId, source.type, source.channel, source.number, message.timeMs, false };
        learn.pairSeen = false;
    }

    const auto& seen = learn.seenSource;
    // Only a different control or input gets through, so turning one knob does not post a refresh
    // for every message.
    if (! learn.seen || seen.type != source.type || seen.channel != source.channel || seen.number != source.number
        || learn.seenInput != message.entryId)
    {
        learn.seen = true;
        learn.seenSource = source;
        learn.seenInput = message.entryId;
        const auto* entry = hub.findEntry (message.entryId);
        learn.seenDevice = entry != nullptr ? entry->name : juce::String();
        learn.seenKey = midi::sourceKey (source);
        learn.seenText = midi::sourceText (source);
        postRefresh();
    }
}

// Tells whether a message belongs to the seen control and must not reach the mappings. It compares
// channel and number, not the input. Note-offs count too, so a mapping does not get a release
// without its press.
bool MidiControl::Impl::swallowed (int kind, int channel, int number) const
{
    if (! learn.seen || learn.seenSource.channel != channel)
        return false;
    const auto& s = learn.seenSource;
    switch (s.type)
    {
        case midi::SourceType::cc7:
        case midi::SourceType::cc14:
            return kind == controlChange && (number == s.number || (learn.pairSeen && number == s.number + 32));
        case midi::SourceType::note: return (kind == noteOn || kind == noteOff) && number == s.number;
        case midi::SourceType::pitchBend: return kind == pitchBend;
    }
    return false;
}

// Works in two stages: kind and mode first turn the raw value into a position, a step, a state, an
// inversion or a trigger, and then that result acts on the loader. A mode that does not suit the
// target's kind leaves everything empty and has no effect.
void MidiControl::Impl::applyValue (RuntimeMapping& m, int raw)
{
    auto* target = currentLoader();
    const auto* row = midi::targetRow (m.mapping.target);
    if (target == nullptr || row == nullptr)
        return;
    const bool fourteenBit = m.mapping.type == midi::SourceType::cc14 || m.mapping.type == midi::SourceType::pitchBend;
    // An edge is a non-zero value after zero or less, or the same non-zero value again. The second
    // case serves buttons that send 127 on each press and no release. In the run 0, 20, 90 only
    // the 20 is an edge.
    const bool edge = raw != 0 && (m.lastRaw <= 0 || m.lastRaw == raw);
    const auto mode = m.mapping.mode;

    std::optional<float> position;
    int step = 0;
    std::optional<bool> state;
    bool invert = false, fire = false;

    switch (row->kind)
    {
        case midi::TargetKind::continuous:
            if (mode == midi::Mode::absolute)
                position = juce::jlimit (0.0f, 1.0f, (float) raw / (fourteenBit ? 16383.0f : 127.0f));
            else if (mode == midi::Mode::momentary)
                position = raw != 0 ? 1.0f : 0.0f;
            else if (! fourteenBit && mode == midi::Mode::relative1)
            {
                // Two's complement in seven bits: 1 is +1, 127 is -1. relative2 counts from 64, so
                // 65 is +1 and 63 is -1. relative3 uses bit 6 as the sign, so 65 is -1.
                const int v = raw & 127;
                step = v < 64 ? v : v - 128;
            }
            else if (! fourteenBit && mode == midi::Mode::relative2)
                step = (raw & 127) - 64;
            else if (! fourteenBit && mode == midi::Mode::relative3 && (raw & 63) != 0)
            {
                const int v = raw & 127;
                step = v < 64 ? v : -(v - 64);
            }
            break;
        case midi::TargetKind::boolean:
            // The upper half of the range is on: from 64 in seven bits, from 8192 in fourteen.
            if (mode == midi::Mode::absolute)
                state = raw >= (fourteenBit ? 8192 : 64);
            else if (mode == midi::Mode::momentary)
                state = raw != 0;
            else if (mode == midi::Mode::toggle)
                invert = edge;
            break;
        case midi::TargetKind::trigger:
            fire = mode == midi::Mode::momentary && edge;
            break;
    }

    if (row->kind == midi::TargetKind::continuous)
    {
        if (m.mapping.target != "volume")
            return;
        if (position)
            volumeSet (m, *position);
        else if (step != 0)
            volumeStep (step);
        return;
    }
    if (row->kind == midi::TargetKind::trigger)
    {
        if (fire && row->snapshotSlot >= 0)
            target->snapshotBeginRecallAs (row->snapshotSlot, false);
        return;
    }
    if (! state && ! invert)
        return;
    const auto& id = m.mapping.target;
    const bool current = id == "bypass" ? target->bypassOn() : id == "dim" ? target->dimOn()
                                                                           : target->muted();
    const bool next = state ? *state : ! current;
    // A control moving within the same half, say from 90 to 91, ends here and starts no new
    // gesture on the loader.
    if (next == current)
        return;
    if (id == "bypass")
        target->setBypassWithGesture (next);
    else if (id == "dim")
        target->setDimWithGesture (next);
    else if (id == "mute")
        target->setMuteAndPublish (next);
}

// Maps a position to start + (top - start) * p^(1/skew). The gain limit lowers top to 1.0, so the
// full travel of the control covers the limited range: with start 0, end 2 and skew 1, position
// 0.5 gives 1.0 unlimited and 0.5 limited.
float MidiControl::Impl::positionToGain (float p, bool gainLimit) const
{
    const auto [start, end, skew] = volumeRange;
    const float top = juce::jmax (start, gainLimit ? juce::jmin (end, 1.0f) : end);
    p = juce::jlimit (0.0f, 1.0f, p);
    const float shaped = (p == 0.0f || skew == 1.0f) ? p : std::pow (p, 1.0f / skew);
    return start + (top - start) * shaped;
}

// The inverse of positionToGain for the same limit setting. Gains above the top give 1, and an
// empty range gives 0 instead of a division by zero.
float MidiControl::Impl::gainToPosition (float g, bool gainLimit) const
{
    const auto [start, end, skew] = volumeRange;
    const float top = juce::jmax (start, gainLimit ? juce::jmin (end, 1.0f) : end);
    if (top <= start)
        return 0.0f;
    const float p = juce::jlimit (0.0f, 1.0f, (juce::jlimit (start, top, g) - start) / (top - start));
    return skew == 1.0f ? p : std::pow (p, skew);
}

// Soft takeover holds the control back until it meets the loader's volume, so the volume does not
// jump. Without it, or in another mode than absolute, the position is set at once. Callers must
// have checked that currentLoader is not null.
void MidiControl::Impl::volumeSet (RuntimeMapping& m, float p)
{
    auto* target = currentLoader();
    const bool limit = target->gainLimitOn();
    if (! m.mapping.softTakeover || m.mapping.mode != midi::Mode::absolute)
    {
        target->setVolumeWithGesture (positionToGain (p, limit));
        return;
    }
    if (volumeParameter == nullptr)
        return; // soft takeover needs the loader's volume to compare with
    // One step of a 7-bit control, with a little room for rounding.
    constexpr double tolerance = 1.0 / 127.0 + 0.000000001;
    auto loaderPosition = [&] { return (double) gainToPosition (volumeParameter->convertFrom0to1 (volumeParameter->getValue()), limit); };
    const double cur = loaderPosition();
    bool apply;
    // Control is kept only while the volume is still where this mapping left it. If something else
    // moved it, the control has to pick it up again.
    if (m.pickedUp && (! m.hasLastSent || std::abs (cur - m.lastSent) <= tolerance))
        apply = true;
    else
    {
        // Crossing catches fast moves that skip the tolerance: from 0.45 to 0.56 passes a volume
        // at 0.50 although neither is within 0.008 of it.
        const bool crossed = m.hasLastIncoming && ((m.lastIncoming <= cur && cur <= p) || (p <= cur && cur <= m.lastIncoming));
        const bool near = std::abs ((double) p - cur) <= tolerance;
        m.pickedUp = crossed || near;
        apply = m.pickedUp;
    }
    // Stored even when nothing is applied, because the next message needs it to detect a crossing.
    m.lastIncoming = p;
    m.hasLastIncoming = true;
    if (! apply)
        return;
    target->setVolumeWithGesture (positionToGain (p, limit));
    // Read back from the parameter instead of taking p, so rounding in the parameter is not
    // mistaken for a change from elsewhere.
    m.lastSent = loaderPosition();
    m.hasLastSent = true;
}

void MidiControl::Impl::volumeStep (int n)
{
    auto* target = currentLoader();
    if (volumeParameter == nullptr)
        return;
    LoaderVolume volume (*target, *volumeParameter);
    volumeStepper.apply (50 * n, volume, target->gainLimitOn());
}

// Run-time state such as pick-up and the last raw value survives for a mapping whose target,
// source and mode are unchanged. The edited target starts afresh even then.
void MidiControl::Impl::setMappings (const std::vector<midi::Mapping>& list, const juce::String& editedTarget)
{
    std::vector<RuntimeMapping> next;
    next.reserve (list.size());
    for (const auto& mapping : list)
    {
        RuntimeMapping r { mapping };
        if (mapping.target != editedTarget)
            for (const auto& old : mappings)
            {
                const auto& o = old.mapping;
                if (o.target == mapping.target && o.type == mapping.type && o.channel == mapping.channel && o.number == mapping.number
                    && o.mode == mapping.mode)
                {
                    r = old;
                    // Copying old also brought its mapping, so the new one is put back for the
                    // fields the comparison leaves out, such as softTakeover.
                    r.mapping = mapping;
                    break;
                }
            }
        next.push_back (r);
    }
    mappings = std::move (next);
}

std::vector<midi::Mapping> MidiControl::Impl::copyMappings() const
{
    std::vector<midi::Mapping> list;
    for (const auto& m : mappings)
        list.push_back (m.mapping);
    return list;
}

void MidiControl::Impl::persistIfChanged()
{
    if (! isRunning)
        return;
    const auto object = toSettingsVar();
    const auto text = midi::settingsText (object);
    if (text == lastPersistedJson)
        return;
    // Remembered before the callback, so a nested call with the same settings returns early.
    lastPersistedJson = text;
    if (persist)
        persist (object);
}

void MidiControl::Impl::resetRunState()
{
    for (auto& m : mappings)
        m.reset();
    volumeStepper.invalidate();
}

void MidiControl::Impl::deviceChanged (bool openedAny, bool settingsChanged)
{
    // What a newly opened port's controls sent earlier no longer tells where they stand, so the
    // state of all mappings is dropped.
    if (openedAny)
        resetRunState();
    if (isRunning)
        postRefresh();
    if (settingsChanged)
        persistIfChanged();
    applyRetryRule();
}

void MidiControl::Impl::retryTick()
{
    hub.retryFailedOpens();
    // The hub reports only changes, so the rule is applied here as well.
    applyRetryRule();
}

// Keeps the retry clock running just while some input has an error and no port, and not in a
// self-test or with an inactive hub. A running clock is left alone, since starting it anew would
// put off the next try.
void MidiControl::Impl::applyRetryRule()
{
    bool needed = false;
    if (isRunning && ! selfTest && hub.active)
        for (const auto& e : hub.entries)
            if (e->lastError.isNotEmpty() && e->input == nullptr)
                needed = true;
    if (needed && ! retryClock->isRunning())
        retryClock->start (retryPeriodMs);
    else if (! needed && retryClock->isRunning())
        retryClock->stop();
}
} // namespace velko::vasq
