/*
 * Drives one plug-in instance's knob link from a periodic tick on the message thread. Each tick
 * drains the client's events into the panel state, checks the silence, list and pairing time
 * limits, publishes what differs from the last frames sent, and then picks its own next period. A
 * period of 0 stops the pacer, and a wake from the client starts it again. Registration, a target
 * change and a lost channel discard the published copies, so the next publish sends everything
 * afresh. The page and the crash context are refreshed when a step reports a visible change.
 */
#include "plugin/knob/knob_tick.h"

#include "plugin/knob/delta_applier.h"
#include "common/knob/knob_local_frame.h"
#include "plugin/knob/knob_parameter_control.h"
#include "plugin/knob/tilmet_start.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace RezovErizo::KnobPlugin
{
namespace
{
constexpr std::int32_t kFloorLevel = DeltaApplier::kFloorLevel;
constexpr std::int32_t kMaxLevel = DeltaApplier::kMaxLevel;
// These two pair states leave an exchange running in apply; the others close it.
constexpr std::uint8_t kPairExchangeFailed = 2;
constexpr std::uint8_t kPairExchangeStarted = 4;
// Sent as the active slot when there is none; it lies outside the valid slots 0-9.
constexpr std::uint8_t kNoSlot = 255;

KnobDeviceId idOfWord (std::uint64_t word) noexcept
{
    KnobDeviceId id {};
    // The lowest byte of the word comes first: a word ending in 0x0102 gives id[0] = 2 and id[1] =
    // 1. Ids copied from row bytes are compared with these, so both must keep one byte order.
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t> (word >> (8 * i));
    return id;
}

void writeU16 (std::uint8_t* at, std::uint16_t value) noexcept
{
    // Low byte first whatever the machine's own order: 0x1234 is stored as 34 12. Negative levels
    // arrive here already cast to their two's complement form.
    at[0] = static_cast<std::uint8_t> (value);
    at[1] = static_cast<std::uint8_t> (value >> 8);
}

const char* linkName (const KnobPanelState& state) noexcept
{
    if (! state.statusValid)
        return "NO_CHANNEL";
    static const char* const names[] = { "NO_DEVICE", "HANDSHAKE", "REFUSED", "PAIR_OFFERED", "CONNECTED", "PAIR_SEARCHING" };
    // The index comes from a received status, so a value past the table is named UNKNOWN instead
    // of being read out of bounds.
    return state.status.state < std::size (names) ? names[state.status.state] : "UNKNOWN";
}

const char* carrierName (std::uint8_t carrier) noexcept
{
    switch (carrier)
    {
        case 1: return "wifi";
        case 2: return "ble";
        case 3: return "usb";
        default: return "none";
    }
}

/** The proleptic Gregorian date of a count of days since 1970-01-01. */
void civilFromDays (long long days, long long& year, long long& month, long long& day) noexcept
{
    // Moves day 0 to 1 March of year 0, so that the leap day falls at the end of each counted
    // year. 1970-01-01, day 0, becomes 719468.
    days += 719468;
    // Division truncates toward zero, so negative counts are moved down first to round toward the
    // earlier 400-year era: -1 gives era -1, not 0.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing by 365. For day 0 the era is 4, dayOfEra is 135080
    // and yearOfEra is 369.
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March here, 0 to 11. Day 0 has dayOfYear 306, so shifted is 10, which the
    // lines below turn into day 1, month 1. January and February belong to the next calendar year,
    // hence the added 1: 369 + 1600 + 1 = 1970.
    const long long shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}
} // namespace

//==============================================================================
class KnobTick::TimerPacer final : public Pacer, private juce::Timer
{
public:
    explicit TimerPacer (KnobTick& owner) : tick (owner) {}
    // Stops the callbacks while this class and its reference to the tick still exist.
    ~TimerPacer() override { stopTimer(); }

    void runEvery (int periodMs) override
    {
        // tick calls this at its end with the chosen period, and startTimer would restart the
        // countdown, so an unchanged period is left running.
        if (periodMs <= 0)
            stopTimer();
        else if (periodMs != getTimerInterval())
            startTimer (periodMs);
    }
    int period() const override { return getTimerInterval(); }

private:
    void timerCallback() override { tick.tick(); }

    KnobTick& tick;
};

//==============================================================================
KnobTick::KnobTick (Host& hostToUse, KnobParameterControl& knobToUse, TilmetStart& startToUse, std::unique_ptr<Pacer> pacerToUse)
    : host (hostToUse), knob (knobToUse), start (startToUse), pacer (std::move (pacerToUse)), self (std::make_shared<KnobTick*> (this))
{
    if (pacer == nullptr)
        pacer = std::make_unique<TimerPacer> (*this);
}

KnobTick::~KnobTick()
{
    // The order matters. The pacer goes first so that no tick runs during teardown. The client
    // goes next, while self still exists, because wake reads self from the client's callback.
    // Resetting self last makes wakes that are already posted find nothing.
    pacer.reset();
    knobClient.reset(); // stops its thread: no wake comes after this
    self.reset();
}

KnobClient& KnobTick::startClient (const juce::String& name, KnobClient::LogSink logSink, std::unique_ptr<KnobClient::Timing> timing)
{
    // Later calls return the existing client and ignore their arguments.
    if (knobClient == nullptr)
    {
        knobClient = std::make_unique<KnobClient> (name, std::move (logSink), [this] { wake(); }, std::move (timing));
        // Set before start, so the client's first exchange already knows whether this instance
        // wants the knob.
        knobClient->setWantsKnob (state.wantsKnob);
        knobClient->start();
        tick(); // what the start decision knows at once (a host that may never start Tilmet) is shown now
    }
    return *knobClient;
}

void KnobTick::stop()
{
    // The flag outlasts the pacer call: both wakeHere and the end of tick check it, so neither can
    // start the pacer again.
    stopped = true;
    if (pacer != nullptr)
        pacer->runEvery (0);
}

void KnobTick::wake()
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        wakeHere();
        return;
    }
    // The posted call may run after this object is gone, so it captures a weak reference and not
    // this. Destruction is on the message thread too, so the object can't vanish between the lock
    // and the call.
    juce::MessageManager::callAsync ([weak = std::weak_ptr<KnobTick*> (self)] {
        if (const auto alive = weak.lock())
            (*alive)->wakeHere();
    });
}

void KnobTick::wakeHere()
{
    // Only a stopped pacer is started. One already running at the slow period keeps it, so an
    // event may wait up to 500 ms for the next tick.
    if (knobClient != nullptr && ! stopped && pacer->period() == 0)
        pacer->runEvery (kFastPeriodMs);
}

//==============================================================================
void KnobTick::tick()
{
    if (knobClient == nullptr)
        return;
    auto& client = *knobClient;
    // One time value serves the whole tick, so every deadline below is judged against the same
    // moment.
    const std::int64_t now = host.nowMs();
    bool changed = false;

    KnobEvent event;
    // apply stands before changed in the expression; the other way round, the first change would
    // short-circuit and later events would be popped but never applied.
    while (client.popEvent (event))
        host.asUserAction ([&] { changed = apply (event, now) || changed; });
    client.reportOverflow();
    knob.endGestureIfIdle (now);

    // Checked after the events are drained. A frame that arrives after now was read gives a
    // negative gap, which can't reach the limit.
    if (client.getStatus() == KnobClient::channelUp)
        if (const auto gap = now - client.getLastInboundMs(); gap >= kSilenceMs)
            client.markSilent (gap);

    // step comes first for the same short-circuit reason: it must run on each tick, changed or
    // not.
    changed = start.step (now) || changed;

    if (state.list.incomplete && now - state.list.assemblyStart >= kListAgainMs)
    {
        // The clock restarts even when no request can be sent, so requests stay at least a second
        // apart. Rows already received are kept.
        state.list.assemblyStart = now;
        if (client.isRegistered())
            client.sendFrame (LocalFrame::L_LIST_AGAIN, nullptr, 0);
    }

    // A deadline of 0 means that no answer is awaited. Clearing it here makes the noAnswer problem
    // appear once and not on every later tick.
    if (auto& pairing = state.pairing; pairing.deadlineMs != 0 && now >= pairing.deadlineMs)
    {
        pairing.deadlineMs = 0;
        pairing.open = false;
        pairing.resultValid = false;
        pairing.asked = false;
        pairing.problem = RadioPairing::noAnswer;
        changed = true;
    }

    publishState();
    // Taking the host's mark clears it, so it is moved into snapshotsDirty, which stays set until
    // publishSnapshots can act on it.
    if (host.takeSnapshotsChanged())
        snapshotsDirty = true;
    publishSnapshots();

    // Chosen after all the steps above, since events, the start decision and the deadlines can
    // each change the answer.
    if (! stopped)
        pacer->runEvery (choosePeriod());

    if (changed)
    {
        host.setCrashContext (crashContext (state).c_str());
        host.pushPageState();
    }
}

// Returns whether the page has something new to show. Runs inside the host's user-action scope,
// one event at a time.
bool KnobTick::apply (const KnobEvent& event, std::int64_t now)
{
    switch (event.kind)
    {
        case KnobEventKind::registered:
            invalidatePublished();
            knob.invalidateVolumeCache();
            knob.invalidateEcho();
            return true;

        case KnobEventKind::target:
            state.knobTarget = event.isTarget == 1;
            // Only an explicit 0 withdraws the wish, and it is stored in the client too, so that
            // both copies agree.
            if (event.isTarget == 0 && state.wantsKnob)
            {
                // Tilmet refused, or another instance took the knob: nothing to send.
                state.wantsKnob = false;
                knobClient->storeWantsKnob (false);
            }
            if (! state.knobTarget)
            {
                // Without the knob no further turn will be applied, so an open gesture is closed
                // here and the cached volume and echo are dropped.
                knob.endGesture();
                knob.invalidateVolumeCache();
                knob.invalidateEcho();
            }
            invalidatePublished();
            return true;

        case KnobEventKind::status:
            // Filled by position, so the order must match the status struct. The empty braces hold
            // the device id's place until the copy below.
            state.status = { event.statusState, event.statusDetail, event.statusFlags, event.statusDriver, {}, event.statusBit7, event.statusBit6 };
            std::copy (std::begin (event.statusDeviceId), std::end (event.statusDeviceId), state.status.deviceId.begin());
            state.statusValid = true;
            return true;

        case KnobEventKind::pairState:
        {
            auto& pairing = state.pairing;
            // An instance with no open pairing ignores pair reports, except state 0 with a
            // carrier.
            const bool adoption = event.pairState == 0 && event.pairCarrier != 0; // every instance shows it
            if (! pairing.open && ! adoption)
                return false;
            pairing.result = event.pairState;
            pairing.carrier = event.pairCarrier;
            pairing.resultValid = true;
            // withCode survives only for the first report after this instance asked; asked is then
            // cleared, so a further report drops it.
            pairing.withCode = pairing.withCode && pairing.asked;
            pairing.asked = false;
            pairing.problem = 0;
            // A started or failed exchange can still go on, so the wait for an answer begins
            // again. Any other result closes the pairing and its deadline.
            if (event.pairState == kPairExchangeFailed || event.pairState == kPairExchangeStarted)
                pairing.deadlineMs = pairing.open ? now + RadioPairing::answerWaitMs : 0;
            else
            {
                pairing.open = false;
                pairing.deadlineMs = 0;
            }
            return true;
        }

        case KnobEventKind::knobRow:
            return applyRow (event, now);

        case KnobEventKind::knobInput:
            // The low 16 bits are read as a signed turn: 0xFFFF is -1. The result is false, so a
            // turn alone doesn't push the page.
            if (state.knobTarget)
                knob.applyTurn (static_cast<std::int16_t> (event.inputB & 0xFFFF), event.inputHasId != 0, event.inputId, now);
            return false;

        case KnobEventKind::knobPress:
            return state.knobTarget && event.pressC == KnobParameterControl::kPressKindActed && knob.applyPress (event.pressB, event.pressC);

        case KnobEventKind::channelDown:
            channelDown();
            return true;

        case KnobEventKind::firmware:
        {
            KnobFirmwareRecord firmware;
            firmware.deviceId = idOfWord (event.fwDeviceId);
            firmware.currentBuild = LocalFrame::readU32 (event.fwValue);
            firmware.updateBuild = LocalFrame::readU32 (event.fwValue + 4);
            firmware.state = event.fwState;
            firmware.percent = event.fwPercent;
            firmware.result = event.fwResult;
            // Compared before the stored record is overwritten. The first record after a channel
            // loss counts as a change even if its values are the same.
            const bool differs = ! state.firmwareValid || ! (state.firmware == firmware);
            state.firmware = firmware;
            state.firmwareValid = true;
            return differs;
        }

        case KnobEventKind::knobNote:
            return applyNote (event);

        case KnobEventKind::none:
            break;
    }
    return false;
}

// Collects one row per event in staging and moves them to committed only when the whole list is
// there, so readers of committed never see half a list.
bool KnobTick::applyRow (const KnobEvent& event, std::int64_t now)
{
    auto& list = state.list;
    KnownKnob row;
    row.generation = event.rowBytes[0];
    row.index = event.rowBytes[1];
    row.count = event.rowBytes[2];
    row.flags = event.rowBytes[3];
    row.carrier = event.rowBytes[4];
    std::copy (event.rowBytes + 5, event.rowBytes + 13, row.deviceId.begin());
    row.pairedAt = event.rowTime;
    row.firmwareBuild = event.rowExtra;

    // The 8-bit difference is read as signed so that the counter may wrap: generation 2 after 250
    // gives +8 and starts a new list, while 250 after 2 gives -8 and is ignored. With no list
    // begun since the channel came up, any generation is accepted.
    if (! list.assembling || static_cast<std::int8_t> (row.generation - list.generation) > 0)
    {
        list.generation = row.generation;
        list.assembling = true;
        list.incomplete = true;
        list.expectedCount = row.count;
        list.receivedMask = 0;
        list.assemblyStart = now;
    }
    else if (row.generation != list.generation || ! list.incomplete || row.count != list.expectedCount)
    {
        // Rows of an older generation, of a finished list, or with a count that disagrees with the
        // first row are dropped.
        return false;
    }

    // An empty list is announced by a row with count 0 and is complete at once. The first one
    // counts as a change, because "no knobs" differs from "not received".
    if (list.expectedCount == 0)
    {
        const bool changed = ! list.committedValid || list.committedCount != 0;
        list.incomplete = false;
        list.assemblyStart = 0;
        list.committedCount = 0;
        list.committedValid = true;
        return changed;
    }
    if (row.index >= list.expectedCount || row.index >= KnownKnobList::maxRows)
        return false;
    list.staging[row.index] = row;
    // One bit per index, so a repeated row overwrites its place and isn't counted twice.
    list.receivedMask |= 1u << row.index;

    // Three expected rows give the mask 0b111; indexes 0 and 2 alone give 0b101, and the list
    // keeps waiting.
    const std::uint32_t all = (1u << list.expectedCount) - 1u;
    if ((list.receivedMask & all) != all)
        return false;
    list.incomplete = false;
    list.assemblyStart = 0;
    bool changed = ! list.committedValid || list.committedCount != list.expectedCount;
    for (int i = 0; i < list.expectedCount && ! changed; ++i)
        changed = ! list.staging[static_cast<size_t> (i)].sameKnobAs (list.committed[static_cast<size_t> (i)]);
    // Replaced even when nothing visible changed, so that fields sameKnobAs may not compare stay
    // current. Entries from committedCount on can be leftovers and must not be read.
    list.committed = list.staging;
    list.committedCount = list.expectedCount;
    list.committedValid = true;
    return changed;
}

// Keeps one note per device. A note for a known device replaces its old one, and the result is
// false when nothing in it differs.
bool KnobTick::applyNote (const KnobEvent& event)
{
    auto& notes = state.notes;
    KnobNoteEntry note;
    note.deviceId = idOfWord (event.noteDeviceId);
    note.kind = event.noteKind;
    note.listed = event.noteBit4;
    note.selectable = event.noteBit6;
    note.carrier = event.noteCarrier;

    int index = -1;
    for (int i = 0; i < notes.count && index < 0; ++i)
        if (notes.entries[static_cast<size_t> (i)].deviceId == note.deviceId)
            index = i;

    bool changed = true;
    if (index >= 0)
    {
        const auto& old = notes.entries[static_cast<size_t> (index)];
        changed = old.kind != note.kind || old.listed != note.listed || old.selectable != note.selectable || old.carrier != note.carrier;
    }
    else if (notes.count < KnobNotes::capacity)
    {
        index = notes.count++;
    }
    else
    {
        // The table is full, so the entry with the lowest stamp gives way: with stamps 7, 4 and 9
        // it is the one with 4.
        index = static_cast<int> (std::min_element (notes.stamps.begin(), notes.stamps.end()) - notes.stamps.begin());
    }
    notes.entries[static_cast<size_t> (index)] = note;
    // Stamped even when the note is unchanged, so a device heard from lately isn't the next to be
    // replaced.
    notes.stamps[static_cast<size_t> (index)] = ++notes.clock;
    return changed;
}

// Forgets what was learned over the channel. wantsKnob is kept, since it is this side's wish and
// not something received.
void KnobTick::channelDown()
{
    knob.endGesture();
    knob.invalidateVolumeCache();
    knob.invalidateEcho();
    invalidatePublished();
    state.firmwareValid = false;
    state.knobTarget = false;
    state.statusValid = false;
    state.pairing = {};

    auto& list = state.list;
    list.committedCount = 0;
    list.expectedCount = 0;
    list.receivedMask = 0;
    list.assemblyStart = 0;
    list.committedValid = false;
    // With assembling off, the next row starts a list whatever its generation, so the old
    // generation number needs no reset.
    list.assembling = false;
    list.incomplete = false;

    state.notes = {};
}

void KnobTick::invalidatePublished()
{
    publishedStateValid = false;
    publishedSnapshotsValid = false;
    snapshotsDirty = true;
}

//==============================================================================
std::array<std::uint8_t, KnobTick::kPublishBytes> KnobTick::publishPayload (const KnobPublishInputs& inputs, bool echoValid, std::uint16_t echo)
{
    // Starts as zeros; bytes 0-3 and 12 are not written below and stay 0.
    std::array<std::uint8_t, kPublishBytes> payload {};
    const auto volume = std::clamp (DeltaApplier::levelOfGain (inputs.volumeGain), kFloorLevel, kMaxLevel);
    // Hundredths of a decibel, never above 0: -20 dB becomes -2000 if the floor is lower, and a
    // positive amount becomes 0.
    const auto dim = static_cast<std::int32_t> (std::round (std::clamp (static_cast<double> (inputs.dimAmountDb) * 100.0, static_cast<double> (kFloorLevel), 0.0)));
    writeU16 (payload.data() + 4, static_cast<std::uint16_t> (volume));
    writeU16 (payload.data() + 6, static_cast<std::uint16_t> (inputs.gainLimitOn ? 0 : kMaxLevel));
    writeU16 (payload.data() + 8, static_cast<std::uint16_t> (kFloorLevel));
    writeU16 (payload.data() + 10, static_cast<std::uint16_t> (dim));
    // One bit per switch: dim on and muted give 1 + 8 = 9, and a valid echo makes it 25. Bit 16
    // tells a real echo of 0 from none.
    payload[13] = static_cast<std::uint8_t> ((inputs.dimOn ? 1 : 0) | (inputs.bypassOn ? 2 : 0) | (inputs.gainLimitOn ? 4 : 0)
                                             | (inputs.muted ? 8 : 0) | (echoValid ? 16 : 0));
    writeU16 (payload.data() + 14, echoValid ? echo : 0);
    return payload;
}

void KnobTick::publishState()
{
    auto& client = *knobClient;
    if (! client.isRegistered() || ! state.knobTarget)
        return;
    const auto payload = publishPayload (host.publishInputs(), knob.hasEcho(), knob.echo());
    // tick comes here up to 50 times a second, so an unchanged payload is not sent again.
    if (publishedStateValid && payload == publishedState)
        return;
    publishedState = payload;
    publishedStateValid = true;
    client.sendFrame (LocalFrame::L_PUBLISH, payload.data(), payload.size());
}

void KnobTick::publishSnapshots()
{
    auto& client = *knobClient;
    // The exchange stands last so that the mark isn't used up while nothing can be sent. It also
    // precedes reading the list, so a change marked during the read is kept for the next tick.
    if (! client.isRegistered() || ! state.knobTarget || ! snapshotsDirty.exchange (false))
        return;
    const auto list = host.snapshotList();
    if (list.unavailable)
    {
        // Puts the mark back, so the next tick asks again.
        snapshotsDirty = true;
        return;
    }

    std::array<std::uint8_t, kSnapshotRecordBytes> record {};
    std::uint16_t mask = 0;
    for (int slot = 0; slot < KnobSnapshotList::slots; ++slot)
    {
        if (! list.filled[static_cast<size_t> (slot)])
            continue;
        mask = static_cast<std::uint16_t> (mask | (1u << slot));
        const auto name = cutName (list.names[static_cast<size_t> (slot)].toRawUTF8(), kNameBytes);
        // Slot 3 starts at byte 4 + 3 * 22 = 70. Shorter names and empty slots stay zero-filled,
        // which lets whole records be compared.
        std::copy (name.begin(), name.end(), record.begin() + 4 + slot * kNameBytes);
    }
    writeU16 (record.data(), mask);
    // The range is tested before the shift. An active slot that is empty is reported as none: with
    // slots 0 and 3 filled the mask is 9, and active slot 2 gives 255.
    const bool activeFilled = list.activeSlot >= 0 && list.activeSlot < KnobSnapshotList::slots && (mask & (1u << list.activeSlot)) != 0;
    record[2] = activeFilled ? static_cast<std::uint8_t> (list.activeSlot) : kNoSlot;
    record[3] = KnobSnapshotList::slots;

    if (publishedSnapshotsValid && record == publishedSnapshots)
        return;
    publishedSnapshots = record;
    publishedSnapshotsValid = true;

    // The names go out before the L_SNAPSHOTS frame that lists them, and the first failed send
    // stops the rest.
    bool sent = true;
    for (int slot = 0; slot < KnobSnapshotList::slots && sent; ++slot)
    {
        if ((mask & (1u << slot)) == 0)
            continue;
        std::array<std::uint8_t, 2 + kNameBytes> name {};
        name[0] = static_cast<std::uint8_t> (slot);
        std::copy_n (record.begin() + 4 + slot * kNameBytes, kNameBytes, name.begin() + 2);
        sent = client.isRegistered() && client.sendFrame (LocalFrame::L_SNAPNAME, name.data(), name.size());
    }
    const std::array<std::uint8_t, 8> snapshots { record[0], record[1], record[2], record[3], 0, 0, 0, 0 };
    sent = sent && client.isRegistered() && client.sendFrame (LocalFrame::L_SNAPSHOTS, snapshots.data(), snapshots.size());
    if (! sent)
    {
        // After a partial send the stored record no longer tells what was delivered, so all of it
        // is sent again on a later tick.
        publishedSnapshotsValid = false;
        snapshotsDirty = true;
    }
}

int KnobTick::choosePeriod() const
{
    const auto status = knobClient->getStatus();
    // A start request kept for a later step (the client has not tried yet, or the last
    // attempt was a moment ago) needs the steps to go on.
    const bool requestKept = status == KnobClient::notReachable && start.state().startRequested;
    const bool busy = status == KnobClient::connecting || status == KnobClient::channelUp || knob.isGestureOpen()
                      || start.state().phase == TilmetStartState::launching || requestKept;
    // Nothing is pending, so the pacer stops until wakeHere starts it.
    if (! busy)
        return 0;
    // Tested before the others: an open gesture keeps the fast period even when this instance
    // isn't the target, so endGestureIfIdle is checked promptly.
    if (knob.isGestureOpen())
        return kFastPeriodMs;
    if (! state.knobTarget)
        return kSlowPeriodMs;
    if (! state.statusValid)
        return kFastPeriodMs;
    // Status state 0, NO_DEVICE, has no turns to follow, so the slow period is enough.
    return state.status.state == 0 ? kSlowPeriodMs : kFastPeriodMs;
}

//==============================================================================
std::string KnobTick::cutName (const char* utf8, int maxBytes)
{
    const auto length = static_cast<int> (std::min (std::strlen (utf8), static_cast<size_t> (maxBytes)));
    std::string name (utf8, static_cast<size_t> (length));
    // Returns before the walk below, which would index byte -1.
    if (length == 0)
        return name;

    // Walk back from the last byte over at most three continuation bytes to its lead byte;
    // drop the sequence when the lead byte asks for more bytes than were taken.
    int lead = length - 1;
    for (int back = 0; back < 3 && lead > 0 && (static_cast<unsigned char> (name[static_cast<size_t> (lead)]) & 0xC0) == 0x80; ++back)
        --lead;
    const auto first = static_cast<unsigned char> (name[static_cast<size_t> (lead)]);
    int needed = 1;
    if ((first & 0xE0) == 0xC0)
        needed = 2;
    else if ((first & 0xF0) == 0xE0)
        needed = 3;
    else if ((first & 0xF8) == 0xF0)
        needed = 4;
    else if ((first & 0xC0) == 0x80)
        needed = 5; // a stray continuation byte: never complete
    // 21 plain letters and a two-byte character make 23 bytes; cut at 22, lead is 21, one byte is
    // there and two are needed, so the name shrinks to 21. At most four bytes are ever counted, so
    // needed = 5 always cuts.
    if ((first & 0x80) != 0 && length - lead < needed)
        name.resize (static_cast<size_t> (lead));
    return name;
}

std::string KnobTick::crashContext (const KnobPanelState& state)
{
    constexpr size_t kBufferBytes = 2048;
    constexpr size_t kLongestLine = 127;
    std::string text;
    char line[256];

    const auto add = [&] (int written) {
        // snprintf returns the length it wanted, so text that overran the buffer fails the 127
        // limit and append never reads past line. A line is added whole or not at all, and the
        // text with its newlines stays under 2048 bytes.
        if (written <= 0 || static_cast<size_t> (written) > kLongestLine || text.size() + static_cast<size_t> (written) + 1 >= kBufferBytes)
            return false;
        text.append (line, static_cast<size_t> (written));
        text += '\n';
        return true;
    };

    const auto& list = state.list;
    if (! list.committedValid)
    {
        add (std::snprintf (line, sizeof (line), "Knob helper link: %s; knob list not received", linkName (state)));
        return text;
    }
    if (! add (std::snprintf (line, sizeof (line), "Knob helper link: %s; %u known knob(s)", linkName (state), static_cast<unsigned> (list.committedCount))))
        return text;

    static const char* const linkStates[] = { "DISCONNECTED", "AVAILABLE", "UNAVAILABLE", "CONNECTED" };
    for (int i = 0; i < list.committedCount; ++i)
    {
        const auto& row = list.committed[static_cast<size_t> (i)];
        const auto* note = state.notes.find (row.deviceId);
        // Without a note the row's own flag decides: bit 2 set shows CONNECTED, otherwise
        // DISCONNECTED.
        const unsigned kind = note != nullptr ? note->kind : ((row.flags & 2) != 0 ? 3u : 0u);

        char firmware[32] = "fw unknown";
        std::uint32_t build = static_cast<std::uint32_t> (row.firmwareBuild);
        // The live firmware record describes a single device, so it fills in only for the row with
        // the same id.
        if (build == 0 && state.firmwareValid && state.firmware.deviceId == row.deviceId)
            build = state.firmware.currentBuild;
        if (build != 0)
            std::snprintf (firmware, sizeof (firmware), "fw 1.0.%04u", static_cast<unsigned> (build));

        char date[32] = "-";
        // Zero or negative means no usable pairing time and leaves the dash. The time is in
        // milliseconds: 86400000 is day 1, 1970-01-02.
        if (row.pairedAt >= 1)
        {
            long long year = 0, month = 0, day = 0;
            civilFromDays (row.pairedAt / 86400000, year, month, day);
            std::snprintf (date, sizeof (date), "%04lld-%02lld-%02lld", year, month, day);
        }

        const auto& id = row.deviceId;
        // The first line that doesn't fit ends the list, keeping the knobs already written.
        if (! add (std::snprintf (line, sizeof (line), "knob %02x%02x%02x%02x%02x%02x %s%s%s %s %s bound %s", id[0], id[1], id[2], id[3], id[4], id[5],
                                  kind < std::size (linkStates) ? linkStates[kind] : "UNKNOWN", (row.flags & 1) != 0 ? " [in use]" : "",
                                  (row.flags & 2) != 0 ? " [authenticated]" : "", carrierName (row.carrier), firmware, date)))
            break;
    }
    return text;
}
} // namespace RezovErizo::KnobPlugin
