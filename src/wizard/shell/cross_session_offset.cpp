/*
 * Computes the offset between this session's timeline and the measurement's, and shifts captures
 * by it. One method stores the offset and its applied flag in the shared timing state; the other
 * reads them and rewrites a capture buffer in place. The offset must therefore be set before a
 * capture is passed in, otherwise the capture stays as recorded and at most a warning is logged.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/fractional_delay.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
// The cross-session timeline offset: on a pair of separate clocks, the difference between
// this session's Left nearfield arrival and the canonical one of the measurement moves
// every later multi-take capture onto the measurement's one timeline. Message thread.

void WebWizardController::applyCrossSessionOffset()
{
    auto& t = timing;
    // Clearing comes before the checks, so an early return does not leave the offset of an earlier
    // call in force.
    clearCrossSessionOffset();

    // All four conditions must hold: two separate devices, the nearfield mode, an arrival measured
    // in this session and a stored canonical reference.
    if (! isTwoDevicePair() || t.timingReferenceMode != "nearfield_left" || ! t.leftFiducialEstablished
        || ! t.canonicalTimingReference.isObject())
        return;
    double canonicalArrival = 0.0;
    juce::String mode;
    // A loopback canonical reference measures another path: no offset against it.
    if (! readTimingReference (canonicalArrival, mode) || mode != "nearfield_left")
        return;

    const double own = t.leftFiducialArrival;
    // In samples, and fractional: an own arrival of 1250.5 against a canonical 1200.0 gives 50.5.
    // A negative value is just as valid and means this session's arrival came earlier.
    t.crossSessionOffset = own - canonicalArrival;
    t.crossSessionOffsetApplied = true;
    t.crossSessionOffsetSource = "nearfield_left_canonical_arrival_diff";
    // The offset is stored in single-take mode as well; the "applied" in this log line tells
    // whether captures will use it.
    log (WizardDebugLogger::info, "WebWizard: D4 cross-session offset = " + juce::String (t.crossSessionOffset, 3) + " samples (R_this="
                                      + juce::String (own, 3) + juce::String::fromUTF8 (" \xe2\x88\x92 R1=") + juce::String (canonicalArrival, 3)
                                      + "), applied=" + (capture.multiTakeSessionMode ? "yes" : "no"));
}

void WebWizardController::advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind)
{
    const auto& t = timing;
    if (capture.multiTakeSessionMode && t.crossSessionOffsetApplied)
    {
        const int count = buffer.getNumSamples();
        // An empty buffer is left alone, which also keeps the channel 0 access below valid.
        if (buffer.getNumChannels() < 1 || count < 1)
            return;
        // The shift works on doubles, so the float samples are copied first. Only channel 0 is
        // read and written; further channels keep their content.
        std::vector<double> input ((size_t) count);
        const float* samples = buffer.getReadPointer (0);
        for (int i = 0; i < count; ++i)
            input[(size_t) i] = samples[i];
        std::vector<double> shifted;
        fractionalDelayFft (shifted, input.data(), count, t.crossSessionOffset);
        float* out = buffer.getWritePointer (0); // also marks the buffer as not clear
        // The smaller length wins, so neither side is overrun: a result of 48100 samples for a
        // buffer of 48000 writes 48000, and the capture never changes its length.
        const int written = std::min (count, (int) shifted.size());
        for (int i = 0; i < written; ++i)
            out[i] = (float) shifted[(size_t) i];
        log (WizardDebugLogger::info, "WebWizard: cross-session " + juce::String (kind) + " capture advanced by +"
                                          + juce::String (t.crossSessionOffset, 3) + " samples onto the canonical timeline");
        return;
    }
    // Getting here with an offset applied means single-take mode, where the capture stays
    // unshifted without a message. A pair that is not two devices needs no alignment.
    if (t.crossSessionOffsetApplied || ! isTwoDevicePair())
        return;
    double canonicalArrival = 0.0;
    juce::String mode;
    // Warns only if a nearfield canonical reference can be read, since without one there is no
    // timeline to miss. The buffer is not touched.
    if (readTimingReference (canonicalArrival, mode) && mode == "nearfield_left")
        log (WizardDebugLogger::warning, "WebWizard: cross-session " + juce::String (kind)
                                             + " capture committed with a canonical present but NO valid this-session reference yet "
                                             + juce::String::fromUTF8 ("\xe2\x80\x94")
                                             + " NOT aligned (establish the timing reference before measuring to avoid a partial shift)");
}
} // namespace RezovErizo::Wizard
