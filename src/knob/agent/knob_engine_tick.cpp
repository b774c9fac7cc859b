// The engine's deadline tick: every time-driven rule in one fixed order (the pairing
// window's end, the held secret, the sessions' deadlines, each knob's active transport,
// the device state and snapshots mirrored to the active knob, this computer's name,
// busy and hard refusals, discovery passes, the RECOVER window and the release of
// unclaimed Wi-Fi links), then the status broadcast. Engine thread only, no locks; each
// step is a walk over small tables that does nothing when nothing is due.

#include "knob/agent/knob_engine.h"

#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_wire_frame.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kLetGoMs = 5000;
juce::String transportName (uint8_t carrier) { return KnobPairingStore::carrierName (carrier); }
} // namespace

void KnobEngine::restartActiveKnobRelay()
{
    mirror.restart();
    inputRelay.emptyRelayedInputIds();
}

void KnobEngine::tickHostName (int64_t nowMs)
{
    std::vector<uint16_t> untold;
    for (const auto& [link, entry] : liveLinks.entries())
        if (entry.session != nullptr && entry.session->isEstablished() && ! entry.session->nameSent)
            untold.push_back (link);
    if (untold.empty())
        return;
    // hostName was prepared at construction, which also traced an empty one.
    KnobHost::Out out;
    for (const auto link : untold)
    {
        auto* session = sessionOf (link);
        if (session == nullptr || ! session->queueWireFrame (KnobHost::Wire::HOST_NAME, hostName.data(), hostName.size(), out))
            continue;
        session->nameSent = true;
        trace ("knob: " + transportName (session->carrier()) + " link " + juce::String (link)
               + ": told the device this computer's name (once per session)");
    }
    onSessionOutput (out, nowMs);
}

void KnobEngine::tickBusyLinks (int64_t nowMs)
{
    std::vector<uint16_t> cycle;
    for (const uint16_t link : liveLinks.pruneBusyLinks())
    {
        const auto* session = sessionOf (link);
        const bool latched = std::any_of (sessionEvents.latches().all().begin(), sessionEvents.latches().all().end(), [&] (const auto& l) { return l.second.link == link; });
        if (link != 0 && latched)
            continue;
        const auto& claim = pairingPolicy.facts().claim;
        const bool otherPending = claim.active && ! claim.confirmed && claim.id != session->deviceId() && nowMs - claim.time < 60000;
        if (hasRoomForKnob (session->deviceId().data()) && ! otherPending)
            cycle.push_back (link);
    }
    for (const auto link : cycle)
    {
        trace ("knob: link " + juce::String (link) + " was answered BUSY and its refusal no longer holds " + dash
               + " cycling it so the knob retries (N1)");
        liveLinks.closeAndEndLink (link, 5, 0, nowMs);
    }
}

void KnobEngine::tickUnclaimedWifiLinks (int64_t nowMs)
{
    std::vector<uint16_t> letGo;
    for (auto& [link, entry] : liveLinks.entries())
    {
        if (entry.session == nullptr || ! entry.session->isEstablished())
            continue;
        if (entry.claimMarks[0] == 0)
            entry.claimMarks[0] = static_cast<uint64_t> (nowMs);
        const auto facts = pairingPolicy.facts().links.find (link);
        const bool exchanging = facts != pairingPolicy.facts().links.end() && facts->second.pairingInFlight;
        const auto since = static_cast<int64_t> (std::max (entry.claimMarks[0], entry.claimMarks[1]));
        if (! exchanging && entry.carrier == 1 && nowMs - since >= kLetGoMs)
            letGo.push_back (link);
    }
    for (const auto link : letGo)
    {
        trace ("knob: wifi: link " + juce::String (link) + " sent no claiming frame for " + juce::String (kLetGoMs) + " ms " + dash
               + " letting it go (the knob is free for every computer)");
        logEvent ("wifi", "link " + std::to_string (link) + " let go (not driving)");
        liveLinks.closeAndEndLink (link, 8, 3, nowMs);
    }
}

int64_t KnobEngine::earliestTickDeadline (int64_t nowMs) const
{
    int64_t due = transports.nextCheck();
    const auto& window = pairingPolicy.facts().window;
    if (window.open)
    {
        due = std::min (due, window.openedAt + 120000);
        if (window.codeDeadline != 0)
            due = std::min (due, window.codeDeadline);
    }
    if (pairingPolicy.facts().heldSecret.held)
        due = std::min (due, pairingPolicy.facts().heldSecret.deadline);
    due = std::min (due, forgetter.earliestForgetNoticeDeadline());
    due = std::min (due, wifiDials.earliestDeadline (nowMs));
    due = std::min (due, mirror.earliestDeadline (nowMs));
    for (const auto& [link, entry] : liveLinks.entries())
    {
        if (entry.session == nullptr || ! entry.session->isEstablished())
            continue;
        if (! entry.session->nameSent)
            due = std::min (due, nowMs + 50);
        if (entry.carrier == 1)
            due = std::min (due, static_cast<int64_t> (std::max (entry.claimMarks[0], entry.claimMarks[1])) + kLetGoMs);
    }
    if (liveLinks.busyCount() != 0 && pairingPolicy.facts().claim.active && ! pairingPolicy.facts().claim.confirmed && nowMs - pairingPolicy.facts().claim.time < 60000)
        due = std::min (due, pairingPolicy.facts().claim.time + 60000);
    return due;
}

void KnobEngine::tick (int64_t nowMs)
{
    // The radio pairing window: the code search, then the 120 s expiry.
    pairingWindow.tick (nowMs);

    // A knob that took its secret and did not come back in time spends the code.
    if (pairingPolicy.facts().heldSecret.held && nowMs >= pairingPolicy.facts().heldSecret.deadline)
    {
        pairingPolicy.clearHeldSecret();
        trace ("knob: the knob did not come back within 6.0 s to finish its pairing " + dash + " reporting the spent code");
        pairingWindow.spendCode (nowMs, true);
    }

    // Forget notices whose 6150 ms ran out, then the code on offer to Wi-Fi knobs.
    forgetter.expireForgetNotices (nowMs);
    pairingWindow.offerCode (nowMs);

    sessionEvents.tickSessions (nowMs);
    firmware.tick (nowMs);
    transports.tick (nowMs);
    mirror.tickDeviceState (nowMs);
    mirror.tickSnapshots (nowMs);
    tickHostName (nowMs);
    tickBusyLinks (nowMs);
    sessionEvents.dropLatchedLinks (nowMs);
    wifiDials.syncWifiRecords();

    // A loader starts being driven: look at the network afresh.
    const bool driving = drivenInstance() != 0;
    if (wifiDials.driveStarted (driving))
    {
        for (auto& [key, record] : wifiDials.records())
        {
            record.leftForClick = record.probeAsked = false;
            record.claimWanted = true;
            record.bluetoothRetryAfterDial = false;
        }
        wifiDials.requestWifiPass (nowMs);
        trace ("knob: wifi: a loader is driven now (drive start) " + dash + " asking for a fresh discovery pass");
        const auto& active = pairingPolicy.store().active;
        if (! KnobPairingStore::isNone (active.data()))
        {
            const auto wifi = wifiDials.records().find (knobIdKey (active));
            const bool askedLately = wifi != wifiDials.records().end() && wifi->second.bluetoothRetryAsked
                                  && nowMs - wifi->second.bluetoothRetryAt < 6000;
            bluetooth.askOnDriveStart (active, askedLately, nowMs);
        }
    }

    // A pass the child never reported, the idle backoff, the dial orders and RECOVER.
    wifiDials.tick (driving, nowMs);

    tickUnclaimedWifiLinks (nowMs);

    knobList.notesChanged();
    wifiDials.sendWifiCadence();
    broadcastStatus (nowMs, false);
}
} // namespace RezovErizo
