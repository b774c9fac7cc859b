// The engine's views for its collaborators. Engine thread only, like what they forward to.

#include "knob/agent/knob_engine_hosts.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_child_supervisor.h"
#include "platform/crypto.h"

#include <algorithm>
#include <limits>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
bool idSet (const std::array<uint8_t, 8>& id) noexcept
{
    return std::any_of (id.begin(), id.end(), [] (uint8_t b) { return b != 0; });
}
} // namespace

void KnobEngine::Hosts::Firmware::forEachSession (const std::function<void (KnobHost::Session&)>& visit) const
{
    // An entry can exist without a session, so the pointer is tested before it is handed out as a
    // reference.
    for (const auto& [link, entry] : engine.liveLinks.entries())
        if (entry.session != nullptr)
            visit (*entry.session);
}

// A damaged store gives an empty list, which the caller cannot tell from a store that remembers no
// knobs.
std::vector<KnobPairingState::Id> KnobEngine::Hosts::Firmware::rememberedKnobs() const
{
    std::vector<KnobPairingState::Id> knobs;
    if (! engine.pairingPolicy.store().damaged)
        for (const auto& record : engine.pairingPolicy.store().records)
            knobs.push_back (record.id);
    return knobs;
}

void KnobEngine::Hosts::Forgetting::sendCarrierMask (int64_t now)
{
    // The frame carries four bytes but only the first is filled: the mask is cut to its low eight
    // bits, so a carrier numbered 8 or higher would be lost here.
    const uint8_t mask[4] = { static_cast<uint8_t> (engine.carrierMask (now)), 0, 0, 0 };
    engine.sendToChild (LocalFrame::L_CARRIER_MASK, mask, sizeof (mask));
}

// The firmware book is keyed by the id itself and the transports by the number made from it, so
// both forms are needed to clear one knob.
void KnobEngine::Hosts::Forgetting::dropKnobState (const KnobPairingState::Id& id)
{
    engine.firmware.book().erase (id);
    engine.transports.erase (knobIdKey (id));
}

void KnobEngine::Hosts::Forgetting::dropAllKnobState()
{
    engine.firmware.book().clear();
    engine.transports.clear();
}

void KnobEngine::Hosts::Forgetting::clearHeldSecret() { engine.pairingPolicy.clearHeldSecret(); }
void KnobEngine::Hosts::PairingWindow::clearHeldSecret() { engine.pairingPolicy.clearHeldSecret(); }

void KnobEngine::Hosts::Forgetting::dialToTell (const KnobPairingState::Id& id, int64_t now)
{
    // Synced before the lookup so that the search runs on current records. A knob without a Wi-Fi
    // record is passed over silently.
    engine.wifiDials.syncWifiRecords();
    if (const auto record = engine.wifiDials.records().find (knobIdKey (id)); record != engine.wifiDials.records().end())
        engine.wifiDials.decideWifiDial (record->second, 0, false, false, false, false, now);
}

// Walks the Wi-Fi records, not the notices, so a notice for a knob that has no Wi-Fi record leads
// to no dial. Notices already marked as dialled are left out, which keeps a repeated call from
// dialling them again.
void KnobEngine::Hosts::Forgetting::dialToTellAll (int64_t now)
{
    engine.wifiDials.syncWifiRecords();
    for (auto& [key, record] : engine.wifiDials.records())
        if (const auto* notice = engine.forgetter.findForgetNotice (record.deviceId); notice != nullptr && ! notice->dialled)
            engine.wifiDials.decideWifiDial (record, 0, false, false, false, false, now);
}

bool KnobEngine::Hosts::Mirror::activeKnobInSight() const
{
    const auto& active = engine.pairingPolicy.store().active;
    // With no active knob there is no address to look for, so the answer is false before Bluetooth
    // is asked.
    if (KnobPairingStore::isNone (active.data()))
        return false;
    // The first six of the id's eight bytes serve as the address that the Bluetooth side is asked
    // about.
    std::array<uint8_t, 6> address {};
    std::copy (active.begin(), active.begin() + 6, address.begin());
    return engine.bluetooth.sees (address);
}

void KnobEngine::Hosts::Mirror::noteClaim (uint16_t link, int64_t now)
{
    engine.liveLinks.markClaim (link, now);
}

// Adds to the caller's maps and never clears them, so they should come in empty if only the
// present links are to count. A session's id need not belong to an established link: being set is
// enough.
void KnobEngine::Hosts::Transports::liveCarriers (std::map<uint64_t, uint32_t>& carrierSets,
                                                  std::map<uint64_t, std::array<uint8_t, 8>>& ids) const
{
    for (const auto& [link, entry] : engine.liveLinks.entries())
    {
        // A session whose device id is still all zero is skipped; otherwise such sessions would be
        // merged under one key as if they were a single knob.
        if (entry.session == nullptr || ! idSet (entry.session->deviceId()))
            continue;
        const auto key = knobIdKey (entry.session->deviceId());
        // One bit per carrier, gathered over all links of the same knob: links on carriers 1 and 2
        // give 2 | 4 = 6.
        carrierSets[key] |= 1u << entry.carrier;
        ids[key] = entry.session->deviceId();
    }
}

// Answers 0 when there is no Wi-Fi record, so the caller gets a usable value without a separate
// test for absence.
uint8_t KnobEngine::Hosts::Transports::transportPreference (uint64_t key) const
{
    const auto wifi = engine.wifiDials.records().find (key);
    return wifi == engine.wifiDials.records().end() ? 0 : wifi->second.transportPreference;
}

void KnobEngine::Hosts::Admission::childAdmitted (int64_t nowMs)
{
    engine.afterPairingChange (nowMs);
    engine.sendPairRadioAndCadence (nowMs);
}

// Can run more than once for the same refusal: the log line and the mark come only the first time,
// while stopping the child, closing its channel and dropping the links are done on each call.
void KnobEngine::Hosts::Admission::childRefused (int64_t nowMs)
{
    if (! engine.supervisor->refused)
    {
        // The log callback may be unset, so it is tested before use.
        if (engine.supervisor->log)
            engine.supervisor->log ("knob child: REFUSED (another build) " + dash + " it will not be respawned from "
                                    + engine.supervisor->programPath + " unless that file is replaced");
        engine.supervisor->markRefused (nowMs);
    }
    engine.supervisor->terminateChild ("another build", 0, nowMs);
    // Zero stands for no connection, so the close is skipped when the child's channel is already
    // gone.
    if (engine.channel.childConnection() != 0)
        engine.closeConnection (engine.channel.childConnection(), "another build");
    engine.dropAllLinks (nowMs);
}

void KnobEngine::Hosts::Admission::restart()
{
    // Events are written out before the restart is requested, while this process can still do it.
    // restartRequest is called here without a test, so canRestart must hold beforehand.
    engine.events.write (engine.now(), true);
    engine.restartRequest();
}

bool KnobEngine::Hosts::LocalChannel::addInstance (uint32_t instanceId, bool wants)
{
    // Taken before the add, since the arbitration may pick another instance during it and the
    // change handler needs the old one to compare with.
    const auto previous = engine.drivenInstance();
    const bool holds = engine.arbitration.add (instanceId, wants);
    engine.onDrivenInstanceChanged (previous);
    return holds;
}

void KnobEngine::Hosts::LocalChannel::instanceRegistered (uint32_t connection, int64_t nowMs)
{
    engine.knobList.askAgain (connection); // the next publication sends it the whole knob list
    engine.broadcastStatus (nowMs, true);
}

void KnobEngine::Hosts::LocalChannel::removeInstance (uint32_t instanceId)
{
    // Read before the removal for the same reason as in addInstance: afterwards the old driver
    // could no longer be found out.
    const auto previous = engine.drivenInstance();
    engine.arbitration.remove (instanceId);
    engine.onDrivenInstanceChanged (previous);
}

// Expects removeInstance to have run already when the departing instance was registered; until
// then the arbitration is not empty and the firmware holds would stay.
void KnobEngine::Hosts::LocalChannel::instanceGone (bool peerWent, int64_t nowMs)
{
    if (peerWent)
        engine.broadcastStatus (nowMs, false);
    if (engine.arbitration.empty())
        engine.firmware.releaseHoldsWithoutInstances (nowMs);
}

// A channel is taken for the child's only if a child is running, the 16 token bytes match, and
// both the pid seen on the connection and the pid claimed in the frame are the child's.
bool KnobEngine::Hosts::LocalChannel::isRunningChild (const uint8_t* token, int32_t connectionPid, int32_t claimedPid) const
{
    const auto& child = *engine.supervisor;
    return child.running && Platform::constantTimeEqual (token, child.token.data(), 16) && connectionPid == child.pid
        && claimedPid == child.pid;
}

int64_t KnobEngine::Hosts::LocalChannel::childSpawn() const { return engine.supervisor->spawnCount; }

// Clears the admission so that a new child must be admitted afresh, and records which spawn
// registered so that the supervisor can tell it from earlier ones.
void KnobEngine::Hosts::LocalChannel::childRegistered()
{
    engine.admission.reset();
    engine.supervisor->registeredSpawn = engine.supervisor->spawnCount;
}

void KnobEngine::Hosts::LocalChannel::childChannelEnded (const KnobLocalConnection& record, bool current, bool peerWent, int64_t nowMs)
{
    // Admission belongs to the current channel, so the end of an older one must not take it from
    // the child that replaced it.
    if (current)
        engine.admission.dropAdmission();
    if (current || peerWent)
        engine.dropAllLinks (nowMs);
    auto& child = *engine.supervisor;
    if (! peerWent || ! child.running)
        return;
    // The spawn number shows whose channel ended. With the record at 3 and the supervisor at 4,
    // the running child is newer and is left alone; at 4 and 4 it lost its own channel and is
    // terminated. A record of 0 carries no spawn and never matches.
    if (record.childSpawn != 0 && record.childSpawn == child.spawnCount)
        child.terminateChild ("channel closed", 1000, nowMs);
    else
        engine.trace ("knob: that channel was an EARLIER child's (spawn " + juce::String (record.childSpawn) + ") " + dash
                      + " the running child (spawn " + juce::String (child.spawnCount) + ") is left alone");
}
} // namespace RezovErizo
