#pragma once

#include "knob/agent/knob_cut_frame_notes.h"
#include "knob/agent/knob_session.h"

#include <array>
#include <cstdint>
#include <memory>

namespace RezovErizo
{
/** One live link the admitted link child reported, as the engine keeps it (engine thread
    only), and what the engine remembers of a link it closed itself. */
struct KnobLinkEntry
{
    uint8_t carrier = 0;
    uint64_t serial = 0;          // the link serial counter when the entry was made
    uint8_t wifiDialPurpose = 0;  // the Wi-Fi dial that produced it, 0 for none
    uint64_t wifiDeviceKey = 0;   // the dialled knob's id read big-endian
    std::array<uint64_t, 2> claimMarks {};
    bool welcomed = false;
    uint8_t bondFact = 0;         // 2: the child reported a bond made just now
    int64_t upAt = 0;
    /** The events-log lines of the frames the link's session dropped as cut. */
    KnobCutFrameNotes cutFrames;
    /** The link's knob session; the child's bytes for the link go to it. */
    std::unique_ptr<KnobHost::Session> session;
};
struct KnobClosedLink
{
    uint8_t carrier = 0;
    uint8_t reason = 0;
    uint8_t hold = 0;
    int64_t closedAt = 0;
};
} // namespace RezovErizo
