#pragma once

#include "common/knob/knob_wire_frame.h"

#include <cstdint>
#include <string>

namespace RezovErizo
{
/** The events-log lines of one link's cut frames (frames its session's reader dropped
    because their check failed): the first at once, then at most one line a minute
    that counts the drops since the last one, and a last line for drops still unsaid
    when the link ends. A stream of cut frames therefore costs the 32-line record a line
    per link a minute, not its history, and no drop goes unsaid.

    Threads: the engine thread only (the link table owns one per live link). No lock. */
class KnobCutFrameNotes
{
public:
    static constexpr int64_t everyMs = 60000;

    /** dropped more frames of the link failed their check, the last of them being last;
        the line to log now, or an empty text when it waits for the next line's turn. */
    std::string onDropped (uint16_t link, uint32_t dropped, const KnobHost::WireCutFrame& last, int64_t now);
    /** The link ends: the line for the drops not yet said, or an empty text. */
    std::string onLinkEnd (uint16_t link);

private:
    /** The line for the drops not yet said; they count as said. */
    std::string takeLine (uint16_t link);

    uint32_t unsaid = 0;
    KnobHost::WireCutFrame lastCut;
    bool said = false;
    int64_t saidAt = 0;
};
} // namespace RezovErizo
