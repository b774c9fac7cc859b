#pragma once

#include "wizard/tools/headless_capture_session.h"

#include <mutex>
#include <vector>

namespace RezovErizo::Wizard
{
/** room_measure's progress lines, so that a long capture is seen to run: one on standard
    output as each sweep of a listening position begins ("room_measure: loudspeaker C (K of N):
    sweep S of T"), as the position's analysis begins ("room_measure: analysing the position's
    recordings") and as each play of a nearfield row begins ("room_measure: nearfield sweep P
    of M, loudspeaker C").
    It follows the page's events on the session it watches.

    Threads: the events come on the message thread; construction, destruction, beginPosition
    and beginRow come from the thread that drives the session (its dispatch loop running), the
    last two before the step they announce. The mutex guards the state of the step under way. */
class MeasurementProgress
{
public:
    explicit MeasurementProgress (HeadlessCaptureSession& session);
    ~MeasurementProgress();

    MeasurementProgress (const MeasurementProgress&) = delete;
    MeasurementProgress& operator= (const MeasurementProgress&) = delete;

    /** A listening position of these loudspeakers (output channels, in the order swept). */
    void beginPosition (std::vector<int> channels);
    /** A nearfield row of these plays (output channels, in the order played). */
    void beginRow (std::vector<int> channels);

private:
    void eventSent (const juce::String& name, const juce::var& payload);
    void print (const juce::String& line);

    HeadlessCaptureSession& session;
    std::mutex mutex;
    enum class Step
    {
        none,
        position,
        row,
    } step = Step::none;
    std::vector<int> channels;
    int capture = -1;      // the position's loudspeaker under way (its index in channels)
    int sweep = 0;         // its sweep under way, from 1
    int play = -1;         // the row's play under way
    bool analysing = false; // the position's analysis was announced
};
} // namespace RezovErizo::Wizard
