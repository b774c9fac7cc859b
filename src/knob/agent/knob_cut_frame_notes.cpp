/*
 * Turns counts of dropped frames into log lines: onDropped adds to unsaid and speaks at most once
 * per interval, onLinkEnd flushes the rest, and takeLine zeroes the count.
 */
#include "knob/agent/knob_cut_frame_notes.h"

namespace RezovErizo
{
std::string KnobCutFrameNotes::onDropped (uint16_t link, uint32_t dropped, const KnobHost::WireCutFrame& last, int64_t now)
{
    if (dropped == 0)
        return {};
    unsaid += dropped;
    lastCut = last;
    // One drop at 10 s and one at 20 s after a line stay silent; the next at 60 s reports 3.
    if (said && now - saidAt < everyMs)
        return {};
    said = true;
    saidAt = now;
    return takeLine (link);
}

std::string KnobCutFrameNotes::onLinkEnd (uint16_t link) { return unsaid == 0 ? std::string() : takeLine (link); }

std::string KnobCutFrameNotes::takeLine (uint16_t link)
{
    const auto what = "type " + std::to_string (lastCut.type) + ", " + std::to_string (lastCut.length) + "-byte body, seq "
                    + std::to_string (lastCut.sequence);
    auto text = "link " + std::to_string (link) + " dropped "
              + (unsaid == 1 ? std::string ("a cut frame (CRC failed): ") + what
                             : std::to_string (unsaid) + " cut frames (CRC failed), the last: " + what);
    unsaid = 0;
    return text;
}
} // namespace RezovErizo
