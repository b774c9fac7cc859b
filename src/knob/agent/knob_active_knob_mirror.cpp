// The active knob's mirror: the device state and the snapshot burst sent to it. Engine
// thread only, no locks.

#include "knob/agent/knob_active_knob_mirror.h"

#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_wire_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kStateSpacingMs = 34;
constexpr int64_t kStateRepeatMs = 500;
} // namespace

// Builds the 12 state bytes afresh on each call and compares them with the last body to decide
// whether to send. The body is a 4-byte sequence number, then eight bytes of values, the mode, the
// flags and the input id, low byte first.
void KnobActiveKnobMirror::tickDeviceState (int64_t nowMs)
{
    const auto& facing = facingState();
    const uint32_t driven = host.drivenInstance();
    // 0 means no instance is registered, 1 that one is driven, 2 that instances exist but none is
    // driven.
    const uint8_t mode = ! host.hasInstances() ? 0 : driven != 0 ? 1
                                                                 : 2;
    std::array<uint8_t, 12> state {};
    bool ackAsked = false, ackKept = false;
    // A driven instance that has not published yet gets the defaults below, though the mode byte
    // still says 1.
    if (mode == 1 && facing.statePublished)
    {
        std::memcpy (state.data(), facing.published.data() + 4, 8);
        uint8_t flags = facing.published[13];
        const uint16_t ack = LocalFrame::readU16 (facing.published.data() + 14);
        ackAsked = (flags & 0x10) != 0;
        if (ackAsked)
        {
            const auto relayed = host.relayedInputIds();
            ackKept = std::find (relayed.begin(), relayed.end(), ack) != relayed.end();
        }
        // Bit 0x40 is set further down from activeKnobInSight, so the instance's own value is
        // dropped. Bit 0x10 survives only with an id that was relayed; otherwise the id bytes go
        // out as 0.
        flags = static_cast<uint8_t> (flags & ~0x40);
        if (! ackKept)
            flags = static_cast<uint8_t> (flags & ~0x10);
        state[9] = flags;
        state[10] = ackKept ? uint8_t (ack & 0xFF) : 0;
        state[11] = ackKept ? uint8_t (ack >> 8) : 0;
    }
    else
    {
        // As 16 bits -8000 is 0xE0C0, so it goes out as C0 E0.
        const int16_t defaults[4] = { -8000, 0, -8000, -3000 };
        for (int i = 0; i < 4; ++i)
        {
            const auto v = static_cast<uint16_t> (defaults[i]);
            state[size_t (2 * i)] = uint8_t (v & 0xFF);
            state[size_t (2 * i + 1)] = uint8_t (v >> 8);
        }
    }
    state[8] = mode;
    // Bit 6: the active knob's Bluetooth address (its id's first six bytes) is in sight.
    if (host.activeKnobInSight())
        state[9] = static_cast<uint8_t> (state[9] | 0x40);

    auto& mirror = stateMirror;
    const bool same = mirror.sentOnce && std::equal (state.begin(), state.end(), mirror.lastBody.begin() + 4);
    bool send = false;
    if (same)
    {
        // A state that changed and changed back within the spacing still has changePending set, so
        // it goes out once 34 ms have passed, under the number already taken. A plain repeat, due
        // from 500 ms on, reuses the old number.
        const auto since = nowMs - mirror.lastSentAt;
        send = (mirror.changePending && since >= kStateSpacingMs) || since > kStateRepeatMs - 1;
        if (! send && ! mirror.changePending)
            ++mirror.suppressed;
    }
    else
    {
        // Changes that arrive while one waits share its number: after a send at 0, changes at 10
        // and 20 raise the sequence once, and a tick at 34 sends the state as it is then.
        if (! mirror.changePending)
        {
            ++mirror.sequence;
            mirror.changePending = true;
        }
        send = ! mirror.sentOnce || nowMs - mirror.lastSentAt >= kStateSpacingMs;
    }
    if (! send)
        return;

    LocalFrame::writeU32 (mirror.lastBody.data(), mirror.sequence);
    std::memcpy (mirror.lastBody.data() + 4, state.data(), state.size());
    mirror.sentOnce = true;
    mirror.changePending = false;
    mirror.lastSentAt = nowMs;
    ++mirror.sent;
    if (ackKept)
        ++mirror.ackEchoed;
    else if (ackAsked)
        ++mirror.ackUnmatched;

    auto* session = host.activeKnobSession();
    if (session == nullptr)
        return; // the mirror moves on; the next change or repeat sends again
    KnobHost::Out out;
    if (session->queueWireFrame (KnobHost::Wire::STATE, mirror.lastBody.data(), mirror.lastBody.size(), out) && mode == 1)
        host.noteClaim (session->link(), nowMs); // this computer claims the knob
    host.onSessionOutput (out, nowMs);
}

// Rebuilds the burst when needed and sends at most one frame per call. An entry holds the kind (1
// for a name), the slot, then the frame's bytes: 8 for the mask, or 24 for a name, made of the
// slot, a zero and the 22 name bytes.
void KnobActiveKnobMirror::tickSnapshots (int64_t nowMs)
{
    const auto& facing = facingState();
    std::array<uint8_t, 8> mask {};
    std::array<std::array<uint8_t, 22>, 10> names {};
    if (host.drivenInstance() != 0 && facing.snapshotsPublished)
    {
        const auto word = facing.snapshotWord;
        mask[0] = uint8_t (word & 0xFF);
        mask[1] = uint8_t ((word >> 8) & 0xFF);
        mask[2] = uint8_t ((word >> 16) & 0xFF);
        names = facing.snapshotNames;
    }
    else
        mask[2] = 255;
    mask[3] = 10;

    const bool inFlight = burstCursor < burstQueue.size();
    // A burst under way is finished unless the mask changes; a name that changes meanwhile is
    // found against lastNamesSent once the queue has drained.
    if (! inFlight || mask != burstMask)
    {
        burstQueue.clear();
        burstCursor = 0;
        const uint16_t bits = static_cast<uint16_t> (mask[0] | (mask[1] << 8));
        const auto queueName = [&] (int slot) {
            std::array<uint8_t, 26> entry {};
            entry[0] = 1;
            entry[1] = uint8_t (slot);
            entry[2] = uint8_t (slot);
            std::memcpy (entry.data() + 4, names[size_t (slot)].data(), 22);
            burstQueue.push_back (entry);
        };
        // If this mask was the last one sent, only changed names go out. Otherwise the mask leads
        // and every marked slot follows: bits 0x0005 queue three frames, the mask and slots 0 and
        // 2.
        if (maskSent && mask == lastMaskSent)
        {
            for (int slot = 0; slot < 10; ++slot)
                if ((bits & (1u << slot)) != 0 && names[size_t (slot)] != lastNamesSent[size_t (slot)])
                    queueName (slot);
        }
        else
        {
            std::array<uint8_t, 26> entry {};
            entry[1] = 0xFF;
            std::memcpy (entry.data() + 2, mask.data(), 8);
            burstQueue.push_back (entry);
            for (int slot = 0; slot < 10; ++slot)
                if ((bits & (1u << slot)) != 0)
                    queueName (slot);
        }
        if (! burstQueue.empty())
        {
            burstMask = mask;
            host.trace ("knob: snapshot burst queued " + dash + " " + juce::String (int (burstQueue.size())) + " frame(s)");
        }
    }

    if (burstCursor >= burstQueue.size())
        return;
    auto* session = host.activeKnobSession();
    if (session == nullptr)
        return;
    const auto& entry = burstQueue[burstCursor];
    KnobHost::Out out;
    const bool isName = entry[0] == 1;
    const bool queued = isName ? session->queueWireFrame (KnobHost::Wire::SNAPNAME, entry.data() + 2, 24, out)
                               : session->queueWireFrame (KnobHost::Wire::SNAPSHOTS, entry.data() + 2, 8, out);
    // The cursor moves only for a queued frame, so a refused one is tried again on a later pass
    // unless the burst is rebuilt. The record is taken from the entry, since the facing names may
    // have changed after it was built.
    if (queued)
    {
        if (isName)
            std::memcpy (lastNamesSent[entry[1]].data(), entry.data() + 4, 22);
        else
        {
            std::memcpy (lastMaskSent.data(), entry.data() + 2, 8);
            maskSent = true;
        }
        ++snapshotFrames;
        if (++burstCursor >= burstQueue.size())
        {
            burstQueue.clear();
            burstCursor = 0;
        }
    }
    host.onSessionOutput (out, nowMs);
}

// Forgets what was sent but keeps the sequence number and the counters. The next state then goes
// out without waiting for the spacing, and the next burst carries the mask and every name it
// marks.
void KnobActiveKnobMirror::restart()
{
    stateMirror.sentOnce = false;
    stateMirror.changePending = false;
    burstQueue.clear();
    burstCursor = 0;
    maskSent = false;
    lastMaskSent = {};
    for (auto& name : lastNamesSent)
        name.fill (0);
}

// Gives the largest int64 when there is no session. It reads only what the ticks left behind, so a
// newly published state does not bring the time forward until a tick has seen it.
int64_t KnobActiveKnobMirror::earliestDeadline (int64_t nowMs) const
{
    int64_t due = std::numeric_limits<int64_t>::max();
    if (host.activeKnobSession() != nullptr)
    {
        if (! stateMirror.sentOnce)
            due = nowMs;
        else
            due = std::min (due, stateMirror.lastSentAt + (stateMirror.changePending ? kStateSpacingMs : kStateRepeatMs));
        if (burstCursor < burstQueue.size())
            due = std::min (due, nowMs + 50);
    }
    return due;
}
} // namespace RezovErizo
