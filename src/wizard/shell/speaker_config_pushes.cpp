/*
 * Keeps the speaker table in step with the number of outputs on the open device and sends table
 * and groups to the page as two separate events. A reset empties both, sends the groups and then
 * lets the sync refill the table; the sync resizes only when the counts differ and no restored
 * configuration has to be kept. The page identifies speakers by their row in the table, so row
 * numbers must stay the same in both events.
 */
#include "wizard/shell/controller_parts.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_flow.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Wizard
{
// The speaker table sized to the open device's outputs, emptied with the groups when the device
// changes, and the page events that carry the table and the groups. Message thread.

namespace
{
using Log = WizardDebugLogger;

// The holder owns the object; the returned pointer is good for filling it in and only as long as a
// juce::var still holds it.
juce::DynamicObject* newObject (juce::var& holder)
{
    holder = juce::var (new juce::DynamicObject());
    return holder.getDynamicObject();
}

void append (juce::var& list, const juce::var& entry)
{
    // The list becomes an array with its first entry. One that never gets an entry stays a void
    // value and is not an empty array.
    if (! list.isArray())
        list = juce::var (juce::Array<juce::var>());
    list.append (entry);
}

// A row past the end of the list reads as false, so a short list is allowed; the row must not be
// negative.
bool flag (const std::vector<bool>& flags, int row) { return row < (int) flags.size() && flags[(size_t) row]; }
} // namespace

void WebWizardController::resizeSpeakerTable (WizardState::SpeakerTable& table, int count)
{
    // A negative count gives an empty table. Existing rows keep their values: growing from 2 to 8
    // adds six rows that are disabled, have the value 0 and carry no name.
    const auto rows = (size_t) std::max (0, count);
    table.speakerCount = (std::int32_t) rows;
    table.enabled.resize (rows, false);
    table.values.resize (rows, 0.0f);
    table.isSub.resize (rows, false);
    table.isHeight.resize (rows, false);
    while (table.names.size() < (int) rows)
        table.names.add ({});
}

void WebWizardController::resetSpeakerGroups()
{
    // Emptied before the sync below, because the sync keeps a filled table while a resume is
    // active. With no rows left, an open device's outputs are always taken over.
    wizardState.replaceSpeakerTable ({});
    wizardState.speakerGroups.clear();
    pushSpeakerGroups();
    syncSpeakerConfigWithDevice();
}

void WebWizardController::syncSpeakerConfigWithDevice()
{
    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    const int outputs = open != nullptr ? open->getOutputChannelNames().size() : 0;
    auto& table = wizardState.speakerTable;
    if (outputs == 0)
    {
        log (Log::info, "WebWizard: No audio device open yet - output channels deferred (expected before a device is selected)");
    }
    else if (outputs != table.rows())
    {
        // A restored table wins over the device: with 12 restored rows and a device of 2 outputs,
        // the 12 stay. An empty table has nothing to keep and is resized even during a resume.
        if (table.rows() > 0 && parts->resumeFlow->context().mode.isNotEmpty())
        {
            log (Log::info, juce::String::fromUTF8 ("WebWizard: resume/fork active \xe2\x80\x94 keeping the restored ")
                                + juce::String (table.rows()) + "-channel speaker configuration instead of resizing it to the open device's "
                                + juce::String (outputs) + " output(s)");
        }
        else
        {
            resizeSpeakerTable (table, outputs);
            // Changed together with the table, so a kept configuration also keeps its recorded
            // output count.
            wizardState.deviceSelection.outputChannelCount = outputs;
            log (Log::info, "WebWizard: Initialized channel config with " + juce::String (outputs) + " output channels");
        }
    }
    // Sent in every case, also when nothing was resized, so the page shows the table as it now
    // stands.
    pushSpeakerConfig();
}

void WebWizardController::pushSpeakerConfig()
{
    const auto& table = wizardState.speakerTable;
    juce::var rows;
    for (int row = 0; row < table.rows(); ++row)
    {
        juce::var entry;
        auto* object = newObject (entry);
        object->setProperty ("index", row);
        object->setProperty ("name", table.shownName (row));
        // A row flagged both as sub and as height is shown as a subwoofer.
        object->setProperty ("type", flag (table.isSub, row) ? "Subwoofer" : (flag (table.isHeight, row) ? "Height" : "Speaker"));
        object->setProperty ("enabled", flag (table.enabled, row));
        append (rows, entry);
    }
    pushToJS ("onSpeakerConfig", rows);
}

void WebWizardController::pushSpeakerGroups()
{
    juce::Array<juce::var> groups, speakers;
    for (size_t index = 0; index < wizardState.speakerGroups.size(); ++index)
    {
        const auto& group = wizardState.speakerGroups[index];
        juce::var support;
        for (const auto speaker : group.supportSpeakers)
            append (support, speaker);
        juce::var entry;
        auto* object = newObject (entry);
        // The group's position in the list is its number for the page, so it changes when an
        // earlier group is removed.
        object->setProperty ("index", (int) index);
        object->setProperty ("name", group.name);
        object->setProperty ("main", group.mainSpeaker);
        object->setProperty ("isLfe", group.isLfe);
        object->setProperty ("groupNameUserLocked", group.nameLockedByUser);
        object->setProperty ("lfeTimingRef", group.lfeTimingReference);
        object->setProperty ("support", support);
        groups.add (entry);
    }
    const auto& table = wizardState.speakerTable;
    for (int row = 0; row < table.rows(); ++row)
    {
        // Disabled rows are left out but the others keep their table row: with row 1 of three
        // disabled, the page receives the indexes 0 and 2.
        if (! flag (table.enabled, row))
            continue;
        juce::var entry;
        auto* object = newObject (entry);
        object->setProperty ("index", row);
        object->setProperty ("name", table.shownName (row));
        object->setProperty ("isSub", flag (table.isSub, row));
        object->setProperty ("isHeight", flag (table.isHeight, row));
        speakers.add (entry);
    }
    juce::var payload;
    auto* object = newObject (payload);
    object->setProperty ("groups", groups);
    object->setProperty ("speakers", speakers);
    object->setProperty ("useThxCrossovers", wizardState.useThxCrossovers);
    pushToJS ("onSpeakerGroups", payload);
}
} // namespace RezovErizo::Wizard
