/*
 * Gathers counts of dropped items, full send queues and refused links, and turns each kind into at
 * most one note per everyMs. add only counts; the text is made in pass, so nothing is queued until
 * that runs.
 */
#include "knob/link/warning_notes.h"

#include "knob/link/relay_sink.h"

#include <string>

namespace RezovErizo::Orskel
{
void WarningNotes::add (Warning warning, int carrier, int64_t count, int64_t total)
{
    if (count <= 0)
        return;
    // A full send queue is counted by its carrier, the others over the whole process (their
    // note names the carrier of the latest).
    const size_t slot = warning == sendQueueFull ? (carrier >= 1 && carrier <= 3 ? 1 + static_cast<size_t> (carrier) : 0)
                                                 : static_cast<size_t> (warning == relayOverflow ? 0 : 1);
    // Carriers 1 to 3 use slots 2 to 4; slot 0 belongs to overflows, so here it marks an unknown
    // carrier.
    if (warning == sendQueueFull && slot == 0)
        return;
    auto& p = pending[slot];
    p.warning = warning;
    p.unsaid += count;
    p.total = total;
    if (carrier >= 1 && carrier <= 3)
        p.carrier = carrier;
}

void WarningNotes::pass (int64_t now)
{
    for (auto& p : pending)
    {
        // The first note goes out at once; counts arriving within everyMs of it add up in unsaid,
        // so 3 and then 4 give one note of 7.
        if (p.unsaid == 0 || p.carrier == 0 || (p.said && now - p.saidAt < everyMs))
            continue;
        const auto n = std::to_string (p.unsaid);
        const auto all = std::to_string (p.total);
        std::string text;
        switch (p.warning)
        {
            case relayOverflow: text = "relay queue OVERFLOW: " + n + " dropped, " + all + " in all"; break;
            case sendQueueFull: text = "a SEND queue was full " + n + " time(s), " + all + " in all"; break;
            case linkRefused: text = "a link was REFUSED at 21 links " + n + " time(s)"; break;
        }
        sink.warningNote (p.carrier, text);
        p.unsaid = 0;
        p.said = true;
        p.saidAt = now;
    }
}
} // namespace RezovErizo::Orskel
