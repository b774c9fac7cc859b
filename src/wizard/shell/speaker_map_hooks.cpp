/*
 * Carries speaker maps between the loader's own output and group types and the wizard state. The
 * loader reads the current table through a converted copy and writes back outputs, groups,
 * microphone, input level and headroom through the host's setters. Several values live in more
 * than one place, such as the session files, the measurement manager and the wizard state, and the
 * setters here keep those places in agreement.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"

namespace RezovErizo::Wizard
{
// A stored measurement's speaker map loaded into the session: the loader works on
// outputs and groups of its own kind; this host turns them into the wizard state's rows.
// Message thread.
namespace
{
bool flagAt (const std::vector<bool>& flags, std::size_t row) { return row < flags.size() && flags[row]; }
} // namespace

void WebWizardController::loadSpeakerMapFromMeta (const juce::var& meta, const juce::String& context, bool loadGroups,
                                                  const juce::Array<int>* fallbackChannels)
{
    // Qualified because the member hides the free function that does the loading; the host passed
    // first is how that function reaches this controller.
    Wizard::loadSpeakerMapFromMeta (speakerMapHost, meta, context, loadGroups, fallbackChannels);
}

const std::vector<SpeakerOutput>& WebWizardController::SpeakerMapHost::speakerTable() const
{
    const auto& table = owner.wizardState.speakerTable;
    // The view is rebuilt on every call, so a returned reference shows the table as of the latest
    // call and its earlier contents are overwritten by the next one.
    tableView.assign (static_cast<std::size_t> (table.rows()), {});
    for (std::size_t row = 0; row < tableView.size(); ++row)
    {
        auto& output = tableView[row];
        output.enabled = table.enabled[row];
        output.name = table.names[static_cast<int> (row)];
        // The sub and height lists may be shorter than the table and then read as false; the
        // enabled list is read directly and needs an entry for every row.
        output.isSubwoofer = flagAt (table.isSub, row);
        output.isHeight = flagAt (table.isHeight, row);
    }
    return tableView;
}

void WebWizardController::SpeakerMapHost::setSpeakerTable (std::vector<SpeakerOutput> outputs)
{
    WizardState::SpeakerTable table;
    // Sizes all the lists first, so that the writes by row in the loop stay in range.
    resizeSpeakerTable (table, static_cast<int> (outputs.size()));
    for (std::size_t row = 0; row < outputs.size(); ++row)
    {
        table.enabled[row] = outputs[row].enabled;
        table.isSub[row] = outputs[row].isSubwoofer;
        table.isHeight[row] = outputs[row].isHeight;
        table.names.set (static_cast<int> (row), outputs[row].name);
    }
    // The outputs are moved away here, so this has to follow the loop that reads them. The session
    // files keep the loader's form and the wizard state the converted one.
    owner.parts->sessionFiles->state().speakerTable = std::move (outputs);
    owner.wizardState.replaceSpeakerTable (std::move (table));
}

void WebWizardController::SpeakerMapHost::setSpeakerGroups (std::vector<SpeakerGroup> groups)
{
    auto& target = owner.wizardState.speakerGroups;
    // The new groups replace the old ones completely; an empty list leaves the session without
    // groups.
    target.clear();
    for (const auto& group : groups)
    {
        WizardState::SpeakerGroup converted;
        converted.name = group.name;
        converted.nameLockedByUser = group.groupNameUserLocked;
        converted.mainSpeaker = group.main;
        converted.supportSpeakers.assign (group.support.begin(), group.support.end());
        converted.isLfe = group.isLfe;
        converted.lfeTimingReference = group.lfeTimingRef;
        target.push_back (std::move (converted));
    }
}

void WebWizardController::SpeakerMapHost::pushSpeakerGroups() { owner.pushSpeakerGroups(); }

int WebWizardController::SpeakerMapHost::selectedInputChannel() const
{
    // Falls back to channel 0 while there is no measurement manager.
    return owner.measurementManager != nullptr ? owner.measurementManager->getInputChannel() : 0;
}

void WebWizardController::SpeakerMapHost::setMicrophone (int channel, double gainDb, const juce::String& name)
{
    if (owner.measurementManager != nullptr)
        owner.measurementManager->setInputChannel (channel);
    // The channel the captures record, as the microphone screen's choice sets it: a resumed
    // flow skips that screen, and its nearfield rows and positions record this one.
    owner.wizardState.micInputChannel = channel;
    owner.wizardState.deviceSelection.micGainDb = gainDb;
    owner.wizardState.deviceSelection.micName = name;
}

void WebWizardController::SpeakerMapHost::setOsInputLevelRecord (const OsInputLevelRecord& record)
{
    owner.wizardState.osInputLevel = record;
}

void WebWizardController::SpeakerMapHost::applyHeadroom (double headroomDb, float level)
{
    // The listening side gets the level uncapped, while the processor below is held to 1.0: a
    // level of 1.4 is passed on here as 1.4 and there as 1.0.
    owner.listeningCapture->setHeadroomGain (level);
    // The audio side reads the sweep level from its own cell; it never plays above full scale.
    if (owner.measurementManager != nullptr)
        owner.measurementManager->getProcessor().setOutputGain (juce::jmin (level, 1.0f));
    // The metadata records the headroom in decibels as given, untouched by the cap above.
    owner.parts->sessionFiles->rewriteSessionMetadata (headroomDb);
}

int WebWizardController::SpeakerMapHost::expectedOutputCount() const
{
    // A negative count in the resume context is reported as 0.
    return juce::jmax (0, static_cast<int> (owner.parts->resumeFlow->context().expectedOutputCount));
}

void WebWizardController::SpeakerMapHost::pushToPage (const juce::String& event, const juce::var& payload)
{
    owner.pushToJS (event, payload);
}

void WebWizardController::SpeakerMapHost::log (int level, const juce::String& message) { owner.log (level, message); }
} // namespace RezovErizo::Wizard
