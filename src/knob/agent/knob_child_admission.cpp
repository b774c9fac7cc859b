// The link child's admission by its build stamp, and the restart guard of a refusal.
// Engine thread only, no locks.

#include "knob/agent/knob_child_admission.h"

#include "common/knob/knob_build_stamp.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
} // namespace

// Reads as many bytes as childBuildStamp holds, 32. A malformed stamp still counts as received, so
// check() compares the placeholder at once and does not wait out the 5000 ms.
void KnobChildAdmission::takeStamp (const uint8_t* payload)
{
    if (stampReceived)
        return;
    if (KnobBuildStamp::isValidBuildStamp (payload))
        std::memcpy (childBuildStamp.data(), payload, childBuildStamp.size());
    else
        KnobBuildStamp::copyBuildStamp ("(invalid)", childBuildStamp.data());
    stampReceived = true;
}

void KnobChildAdmission::check (int64_t nowMs)
{
    // Each child is decided once: after either verdict this does nothing until reset() clears the
    // flags for the next one.
    if (host.childConnection() == 0 || admittedChild || refusedChild)
        return;
    const auto quoted = [] (const uint8_t* field) { return "\"" + juce::String (std::string (KnobBuildStamp::textOf (field))) + "\""; };
    // A stamp that has arrived settles the matter by itself; the early link frames and the time
    // limit below count only while there is none.
    if (stampReceived)
    {
        // All 32 bytes are compared, not just the text shown in the trace.
        if (childBuildStamp == host.helperBuildStamp())
            return admit();
        return refuse ("the transport child is ANOTHER BUILD (its stamp " + quoted (childBuildStamp.data()) + ", ours "
                           + quoted (host.helperBuildStamp().data()) + ")",
                       nowMs);
    }
    if (linkFramesBeforeStamp)
        return refuse ("the transport child sent link frames before any build stamp " + dash + " a child from before links", nowMs);
    // Counted from the registration: for a child registered at 1000, 5999 leaves it undecided and
    // 6000 refuses it.
    if (nowMs - host.childRegisteredAt() >= 5000)
        refuse ("the transport child sent no build stamp within 5000 ms " + dash + " an older child", nowMs);
}

void KnobChildAdmission::admit()
{
    // Set before the host is told, so that whatever childAdmitted runs already finds admitted()
    // true.
    admittedChild = true;
    restartedForPair = guardUnwritable = false;
    host.clearRestartFailed();
    host.trace ("knob: the transport child is this build (\"" + juce::String (std::string (KnobBuildStamp::textOf (host.helperBuildStamp().data())))
                + "\") " + dash + " carriers may run");
    // With the marker gone, a later mismatch of the same two builds gets its one restart again.
    const auto marker = host.knobFolder().getChildFile ("skew_restart.txt");
    if (marker.existsAsFile())
        marker.deleteFile();

    // The remembered knobs and the carriers they need (keep list, then mask), the pairing
    // window and the discovery cadence.
    host.childAdmitted (host.now());
}

// The child is dropped before the guard runs, so it is down whichever way the guard ends: restart,
// no restart wired, or marker trouble.
void KnobChildAdmission::refuse (const juce::String& reason, int64_t nowMs)
{
    admittedChild = false;
    refusedChild = true;
    host.trace ("knob: REFUSING the transport child " + dash + " " + reason);
    host.logEvent ("child", ("REFUSED: " + reason).toStdString());
    host.childRefused (nowMs);
    runRestartGuard();
}

// Line ends and spaces after the content do not count: "s1 A\tB\r\n" matches A and B, but not A
// and C. An empty text on either side never matches.
bool KnobChildAdmission::restartMarkerMatches (const juce::String& content, const juce::String& helperText, const juce::String& childText)
{
    return helperText.isNotEmpty() && childText.isNotEmpty()
           && content.trimCharactersAtEnd ("\r\n ") == "s1 " + helperText + "\t" + childText;
}

// The marker must be on disk before the restart is asked for: the next process finds it there,
// takes the first branch and stops, which is what keeps a lasting mismatch from restarting for
// ever.
void KnobChildAdmission::runRestartGuard()
{
    const juce::String helperText (std::string (KnobBuildStamp::textOf (host.helperBuildStamp().data())));
    // A child without a stamp needs a text of its own, since an empty one would never match and
    // the guard could not hold.
    const juce::String childText = stampReceived ? juce::String (std::string (KnobBuildStamp::textOf (childBuildStamp.data())))
                                                 : juce::String ("(none)");
    const auto marker = host.knobFolder().getChildFile ("skew_restart.txt");
    if (restartMarkerMatches (marker.existsAsFile() ? marker.loadFileAsString() : juce::String(), helperText, childText))
    {
        restartedForPair = true;
        host.logEvent ("helper", "already restarted once for this pair of builds: up with no child, carriers down");
        host.trace ("knob: this helper already restarted once for exactly this pair of builds " + dash
                    + " it stays UP WITH NO CHILD and every carrier DOWN until the installation is repaired (helper \"" + helperText
                    + "\", child \"" + childText + "\")");
        return;
    }
    const auto line = "s1 " + helperText + "\t" + childText + "\r\n";
    // Read back through the same test a later run applies, so a marker that run would not
    // recognise counts as not written.
    const bool written = ! marker.isDirectory() && marker.replaceWithText (line, false, false, nullptr)
                         && restartMarkerMatches (marker.loadFileAsString(), helperText, childText);
    if (! written)
    {
        guardUnwritable = true;
        host.logEvent ("helper", "restart NOT asked (the guard's marker could not be written): up with no child");
        host.trace ("knob: the restart guard's marker could not be written (or did not read back) at " + marker.getFullPathName() + " "
                    + dash + " NOT restarting, since a restart without it could loop; this helper stays UP WITH NO CHILD and every carrier DOWN until the installation is repaired");
        return;
    }
    // This process has only written the marker; restartedForPair turns true in the run that finds
    // it.
    restartedForPair = guardUnwritable = false;
    host.clearRestartFailed();
    // The marker stays even when nothing can restart the helper, so the next refusal of this pair
    // ends in the first branch.
    if (! host.canRestart())
    {
        host.trace ("knob: no restart is wired in this process " + dash + " staying up with no child");
        return;
    }
    host.trace ("knob: asking for this helper to be restarted so the installed build takes over (once per pair)");
    host.logEvent ("helper", "restarting so the installed build takes over (once per pair of builds)");
    host.restart();
}
} // namespace RezovErizo
