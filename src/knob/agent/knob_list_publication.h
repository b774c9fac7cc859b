#pragma once

#include "knob/agent/knob_list_publication_host.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>

namespace RezovErizo
{
/** The knob list the instances are shown: L_KNOB_ROW for every remembered knob (to every
    instance when the remembered knobs changed, to one that asked with L_LIST_AGAIN), then
    the L_KNOB_NOTE of each knob whose reach, active flag or transport changed. It keeps
    the connections that asked again, the list's generation and the notes last sent.

    Threads: the engine thread calls everything, once per loop pass for publish(). No lock:
    only that thread touches it. */
class KnobListPublication
{
public:
    explicit KnobListPublication (KnobListPublicationHost& host) : host (host) {}

    /** The connection gets the whole list at the next publication. */
    void askAgain (uint32_t connection) { listAgain.insert (connection); }
    void forgetConnection (uint32_t connection) { listAgain.erase (connection); }
    /** The notes are looked at again on the next pass. */
    void notesChanged() noexcept { notesRecompute = true; }
    /** Every note goes to every instance again on the next pass. */
    void allNotesChanged() noexcept { notesRecompute = notesChangedAll = true; }
    /** The reach bits (0-3) of the note last sent for a knob; 0 when none was. */
    uint8_t sentReach (const uint8_t* id) const;

    /** The full list to every connection that asked for it (and to all when the list
        changed), then the notes that changed. */
    void publish();

private:
    /** The knob note of one remembered knob; all zero when it gets none. */
    std::array<uint8_t, 10> noteOf (const KnobRecord& record) const;

    KnobListPublicationHost& host;
    std::set<uint32_t> listAgain;
    bool notesRecompute = false;
    bool notesChangedAll = false;
    uint8_t generation = 0;
    std::map<uint64_t, std::array<uint8_t, 10>> sentNotes;
};
} // namespace RezovErizo
