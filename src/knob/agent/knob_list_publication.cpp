// The knob list publication: the rows of the remembered knobs and the notes of their
// reach, sent to the instances once per loop pass when something changed. Engine thread
// only, no locks.

#include "knob/agent/knob_list_publication.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_pairing_state.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace RezovErizo
{
namespace
{
bool sameId (const uint8_t* a, const uint8_t* b) noexcept { return std::memcmp (a, b, 8) == 0; }

bool allZero (const uint8_t* bytes, size_t size) noexcept
{
    return std::all_of (bytes, bytes + size, [] (uint8_t b) { return b == 0; });
}
} // namespace

uint8_t KnobListPublication::sentReach (const uint8_t* id) const
{
    const auto sent = sentNotes.find (knobIdKey (id));
    // Byte 8 also holds the active flag at 0x10; the mask leaves the two reach bits.
    return sent == sentNotes.end() ? uint8_t (0) : uint8_t (sent->second[8] & 3);
}

// Bytes 0-7 hold the id, byte 8 the reach and the active flag, byte 9 the transport. It reads
// sentNotes as the previous pass left them, so publish must build every note before replacing that
// map.
std::array<uint8_t, 10> KnobListPublication::noteOf (const KnobRecord& record) const
{
    std::array<uint8_t, 10> note {};
    const uint8_t* id = record.id.data();
    if (KnobPairingStore::isNone (id))
        return note;
    const uint8_t transport = host.bestEstablishedCarrier (id);
    const auto& records = host.wifiRecords();
    const auto& links = host.linkTable().entries();
    uint8_t state = 0;
    // An established link outranks whatever the knob advertises over Wi-Fi.
    if (transport != 0)
        state = 3;
    else if (const auto wifi = records.find (knobIdKey (id)); wifi != records.end())
    {
        // A stale claim is read as 254, which matches no state below and gives reach 0. Otherwise
        // advertised 0 gives 1, and 1 or 2 gives 2.
        const auto advertised = wifi->second.staleClaim ? uint8_t (254) : wifi->second.advertisedState;
        state = advertised == 0 ? 1 : advertised == 1 || advertised == 2 ? 2 : 0;
        // A link counts from the moment it is dialled for this knob, before its session knows the
        // knob's id.
        const bool holdsWifiLink = std::any_of (links.begin(), links.end(), [&] (const auto& l) {
            const auto& entry = l.second;
            return entry.carrier == 1
                && ((entry.wifiDialPurpose != 0 && entry.wifiDeviceKey == knobIdKey (id))
                    || (entry.session != nullptr && sameId (entry.session->deviceId().data(), id)));
        });
        if (advertised == 2 && holdsWifiLink)
        {
            // "Busy" because of this computer's own link: keep what the knob showed.
            const auto sent = sentNotes.find (knobIdKey (id));
            const uint8_t last = sent == sentNotes.end() ? 0 : uint8_t (sent->second[8] & 3);
            // A knob last sent as 1 stays 1 while our own dial makes it advertise 2. A last reach
            // of 3 falls to 1, since the knob is no longer established, and a knob with no note
            // yet gets 0.
            state = last == 3 ? 1 : last;
        }
    }
    const auto& store = host.store();
    const bool active = ! KnobPairingStore::isNone (store.active.data()) && sameId (store.active.data(), id);
    std::memcpy (note.data(), id, 8);
    note[8] = static_cast<uint8_t> (state | (active ? 0x10 : 0));
    // An active knob with reach 2 gives 0x12.
    note[9] = transport;
    return note;
}

void KnobListPublication::publish()
{
    auto& pairing = host.pairingState();
    if (! pairing.knobListChanged && ! notesChangedAll && ! notesRecompute && listAgain.empty())
        return;
    const auto& pairingStore = host.store();
    static const std::vector<KnobRecord> none; // a DAMAGED store lists no knob
    const auto& records = pairingStore.damaged ? none : pairingStore.records;
    // Both vectors run parallel to records: index i is the same knob in all three.
    std::vector<std::array<uint8_t, 10>> notes;
    std::vector<bool> changed;
    bool anyChanged = false;
    for (const auto& record : records)
    {
        notes.push_back (noteOf (record));
        const bool has = ! allZero (notes.back().data(), 10);
        const auto sent = sentNotes.find (knobIdKey (record.id.data()));
        changed.push_back (has && (sent == sentNotes.end() || sent->second != notes.back()));
        anyChanged = anyChanged || changed.back();
    }
    // Rows sent again to a connection that asked carry the unchanged number. After 255 it wraps to
    // 0.
    if (pairing.knobListChanged)
        ++generation;

    const auto sendNotes = [&] (uint32_t connectionId, uint32_t instanceId, bool onlyChanged) {
        for (size_t i = 0; i < notes.size(); ++i)
            if (! allZero (notes[i].data(), 10) && (! onlyChanged || changed[i]))
                host.sendLocalFrame (connectionId, LocalFrame::L_KNOB_NOTE, instanceId, notes[i].data(), notes[i].size());
    };
    host.forEachInstance ([&] (uint32_t connectionId, uint32_t instanceId, uint32_t features) {
        if (pairing.knobListChanged || listAgain.count (connectionId) != 0)
        {
            // Feature bit 8 asks for the four build bytes at the end of the row; without it the
            // row stops after the pairing time, at 21 bytes.
            const size_t rowBytes = (features & 8) != 0 ? 25 : 21;
            // An empty list still sends one row, with count 0, so that the instance learns there
            // are no knobs.
            if (records.empty())
            {
                uint8_t row[25] {};
                row[0] = generation;
                host.sendLocalFrame (connectionId, LocalFrame::L_KNOB_ROW, instanceId, row, rowBytes);
            }
            for (size_t i = 0; i < records.size(); ++i)
            {
                const auto& knob = records[i];
                const uint8_t transport = host.bestEstablishedCarrier (knob.id.data());
                // Stricter than the note's active flag, which is set for the chosen knob even when
                // no carrier has it established.
                const bool active = ! KnobPairingStore::isNone (pairingStore.active.data())
                                 && sameId (pairingStore.active.data(), knob.id.data()) && transport != 0;
                uint8_t row[25] {};
                row[0] = generation;
                row[1] = static_cast<uint8_t> (i);
                row[2] = static_cast<uint8_t> (records.size());
                row[3] = static_cast<uint8_t> ((active ? 1 : 0) | (transport != 0 ? 2 : 0));
                // With no established link this is the remembered carrier; bit 2 of the flags byte
                // tells the two cases apart.
                row[4] = transport != 0 ? transport : knob.carrier;
                std::memcpy (row + 5, knob.id.data(), 8);
                // Low byte first: a time of 0x0102 puts 0x02 in row[13] and 0x01 in row[14].
                for (int b = 0; b < 8; ++b)
                    row[13 + b] = static_cast<uint8_t> (static_cast<uint64_t> (knob.pairedAt) >> (8 * b));
                // The status of an established session comes first; the build advertised over
                // Wi-Fi is used only when that gave 0.
                uint32_t build = 0;
                for (const auto& [link, entry] : host.linkTable().entries())
                    if (entry.session != nullptr && entry.session->isEstablished() && entry.session->statusReceived()
                        && sameId (entry.session->deviceId().data(), knob.id.data()))
                    {
                        build = LocalFrame::readU32 (entry.session->status().data());
                        break;
                    }
                if (const auto wifi = host.wifiRecords().find (knobIdKey (knob.id.data())); build == 0 && wifi != host.wifiRecords().end())
                    build = wifi->second.advertisedBuild;
                LocalFrame::writeU32 (row + 21, build);
                host.sendLocalFrame (connectionId, LocalFrame::L_KNOB_ROW, instanceId, row, rowBytes);
            }
            // A whole list is followed by every note, changed or not, because this connection may
            // have missed earlier ones.
            sendNotes (connectionId, instanceId, false);
        }
        else if (notesChangedAll && ! records.empty())
            sendNotes (connectionId, instanceId, false);
        else if (anyChanged && ! records.empty())
            sendNotes (connectionId, instanceId, true);
    });

    // Rebuilt from the current records, so notes of knobs no longer remembered drop out. The notes
    // are kept even if no instance was visited, so one that registers later needs askAgain,
    // allNotesChanged or a list change to get them.
    std::map<uint64_t, std::array<uint8_t, 10>> kept;
    for (size_t i = 0; i < records.size(); ++i)
    {
        const auto key = knobIdKey (records[i].id.data());
        if (! allZero (notes[i].data(), 10))
            kept[key] = notes[i];
        else if (const auto sent = sentNotes.find (key); sent != sentNotes.end())
            kept[key] = sent->second;
    }
    sentNotes = std::move (kept);
    // Cleared only now, because the visits above read these flags for each instance.
    pairing.knobListChanged = notesChangedAll = notesRecompute = false;
    listAgain.clear();
}
} // namespace RezovErizo
