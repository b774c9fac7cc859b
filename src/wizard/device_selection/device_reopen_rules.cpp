/*
 * Decides whether a lost or released selection may be opened again, words the refusal, and checks
 * a rebound device after it has been opened. resolveRules compares the stored selection with a
 * fresh device scan and returns a Resolution; refusalText and followRelistedNames read that value,
 * and acceptReboundOpen tests the open device against it. The stored selection in
 * wizardState.deviceSelection is the reference throughout, so resolveRules has to run before
 * anything overwrites it. Only an accepted rebound updates the token and the last opened key; a
 * rejected one is closed again. Refusals are logged once per side until their facts change or
 * forgetLoggedRefusals runs.
 */
#include "wizard/device_selection/lost_device_reopen.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/selection_texts.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
// The reopen rules: which endpoint each side of a lost or released selection may be opened as, what
// is refused, and the check of a rebound device once it is open (LostDeviceReopen's). Message thread.

namespace
{
using Log = WizardDebugLogger;
using namespace DeviceIdentityRules;

/** The device layer's side record as the identity rules read it. */
ReopenRuleInput ruleInputFor (const WizardAudioDeviceManager::ReopenRuleInput& side)
{
    ReopenRuleInput input;
    input.key = side.endpointName;
    input.deviceTypeName = side.deviceTypeName;
    input.scheme = side.schemeCode;
    input.storedFacts = side.facts;
    input.factsReader = side.factsReader;
    input.keyReader = side.identifierParser;
    return input;
}

/** "same_key_other_kind", "same_key_other_unit", else the match word. */
juce::String sideVerdictWord (const SideResolution& side)
{
    if (side.sameKeyVerdict == sameKeyOtherKind)
        return "same_key_other_kind";
    if (side.sameKeyVerdict == otherUnit)
        return "same_key_other_unit";
    return matchCodeWord (side.match);
}

bool sideRefused (const SideResolution& side)
{
    // The comparison relies on the order of the match codes: ambiguous and every code with a
    // greater value count as a refusal, so the position of a new code in the enum decides how it
    // is treated here. The match counts only when the rules were applied, while the two same-key
    // verdicts refuse on their own.
    return side.sameKeyVerdict == sameKeyOtherKind || side.sameKeyVerdict == otherUnit
           || (side.rulesApplied && side.match >= ambiguous);
}

/** An identifier that can stand in a device key: not empty, no "|". */
bool usableIdentifier (const juce::String& identifier)
{
    return identifier.isNotEmpty() && ! identifier.containsChar ('|');
}

/** The name cut for the compact sentence: more than 27 code points keep 26, trimmed, and "…". */
juce::String compactName (const juce::String& name)
{
    // A name of 27 code points is kept whole; one of 28 becomes 26 plus the ellipsis, so the
    // result never exceeds 27.
    if (name.length() <= 27)
        return name;
    return name.substring (0, 26).trimEnd() + juce::String::fromUTF8 ("\xe2\x80\xa6");
}
} // namespace

// Resolves each side on its own, then applies the rules that concern both sides together. Nothing
// is opened or stored in the selection here; beforeClose only changes the wording of the log line.
DeviceReopenRules::Resolution LostDeviceReopen::resolveRules (bool beforeClose)
{
    const auto& record = wizardState.deviceSelection;

    const Platform::Audio::IdentifiedDeviceType* type = nullptr;
    auto& manager = deviceManager.getJuceDeviceManager();
    // Without a current device type the type stays null, and both sides are then resolved against
    // a null type.
    if (manager.getCurrentDeviceTypeObject() != nullptr)
    {
        // The last of the types with the selection's type name; the list is fresh when the rules run.
        for (auto* candidate : manager.getAvailableDeviceTypes())
            if (candidate->getTypeName() == record.deviceTypeName)
            {
                // JUCE device types list what their last scan found, so the scan has to come
                // before any name or identifier is looked up, or a device that has just returned
                // would be missed.
                candidate->scanForDevices();
                type = dynamic_cast<const Platform::Audio::IdentifiedDeviceType*> (candidate);
            }
    }

    DeviceReopenRules::Resolution r;
    // Index 1 of the connection facts is the input side and index 0 the output side. Swapping them
    // would judge each endpoint by the other one's stored connection.
    r.input = resolveSide (type, record.inputUid, record.inputDeviceName, true, ruleInputFor (deviceManager.connectionFactsFor (1)));
    r.output = resolveSide (type, record.outputUid, record.outputDeviceName, false, ruleInputFor (deviceManager.connectionFactsFor (0)));
    // The decision is copied out of the two side results because the one-device rule below may
    // clear it. r.input and r.output keep what was found per side, which the log lines and
    // refusalText still need.
    r.inputName = r.input.name;
    r.inputIdentifier = r.input.identifier;
    r.inputRebound = r.input.rebound;
    r.outputName = r.output.name;
    r.outputIdentifier = r.output.identifier;
    r.outputRebound = r.output.rebound;
    r.inputOtherKind = r.input.sameKeyVerdict == sameKeyOtherKind || (r.input.rulesApplied && r.input.match == otherKind);
    r.outputOtherKind = r.output.sameKeyVerdict == sameKeyOtherKind || (r.output.rulesApplied && r.output.match == otherKind);
    r.inputOtherUnit = r.input.sameKeyVerdict == otherUnit;
    r.outputOtherUnit = r.output.sameKeyVerdict == otherUnit;

    // One device must come back as one unit: both sides, under one identity.
    if (! record.split && (r.inputRebound || r.outputRebound))
    {
        // If only one side of a single device is rebound, the two sides already belong to
        // different identities and the pair is refused. With both rebound, a stored UID shared by
        // the two sides must lead to one new identifier: A/A may become B/B but not B/C. Differing
        // container ids also refuse, but only when both are known, and letter case is ignored.
        const bool bothRebound = r.inputRebound && r.outputRebound;
        const auto& inContainer = r.input.matchedFacts.containerId;
        const auto& outContainer = r.output.matchedFacts.containerId;
        const bool twoUnits = ! bothRebound
                              || (record.inputUid == record.outputUid && r.inputIdentifier != r.outputIdentifier)
                              || (inContainer.isNotEmpty() && outContainer.isNotEmpty() && ! inContainer.equalsIgnoreCase (outContainer));
        if (twoUnits)
        {
            // Clearing the names as well as the flags makes the resolution incomplete in the next
            // step, so a side that would have been fine alone is not opened either. An other-kind
            // verdict on one side is spread to both, because refusalText would otherwise report
            // the second side of the same device as missing.
            r.oneDeviceRefused = true;
            r.inputRebound = r.outputRebound = false;
            r.inputName.clear();
            r.outputName.clear();
            r.inputIdentifier.clear();
            r.outputIdentifier.clear();
            if (r.inputOtherKind || r.outputOtherKind)
                r.inputOtherKind = r.outputOtherKind = true;
        }
    }

    if (r.inputName.isEmpty() || r.outputName.isEmpty())
    {
        // An incomplete side counts as gone only if the selection names a device for it. A side
        // that was never chosen leaves incomplete set but its gone flag false.
        r.incomplete = true;
        r.inputGone = r.inputName.isEmpty() && record.inputDeviceName.isNotEmpty();
        r.outputGone = r.outputName.isEmpty() && record.outputDeviceName.isNotEmpty();
    }

    const auto logRefusal = [&] (const SideResolution& side, int index, const char* sideWord) {
        if (! sideRefused (side))
            return;
        const auto verdict = sideVerdictWord (side);
        const auto stored = connectionKindLabel (side.storedFacts);
        const auto now = connectionKindLabel (side.currentFacts);
        const auto key = juce::String (sideWord) + "|" + verdict + "|" + stored + "|" + now + "|" + juce::String (side.matchCount);
        // The key holds side, verdict, both connection kinds and the candidate count. Repeated
        // attempts with the same facts stay silent, while a change such as one candidate becoming
        // two is logged again.
        if (key == lastRefusalKeys[(size_t) index])
            return;
        lastRefusalKeys[(size_t) index] = key;
        // A missing identity or container leaves nothing to compare, so it is logged as
        // information; a definite mismatch is logged as a warning.
        const bool noIdentityToMatch = side.sameKeyVerdict != sameKeyOtherKind && side.sameKeyVerdict != otherUnit
                                       && (side.match == noContainer || side.match == noIdentity);
        host.log (noIdentityToMatch ? Log::info : Log::warning,
                  "WebWizard: reopen refused - " + juce::String (sideWord) + " side " + verdict + " (kind stored '" + stored
                      + "', now '" + now + "', candidates " + juce::String (side.matchCount) + (beforeClose ? ", before a close" : "") + ")");
    };
    logRefusal (r.input, 0, "input");
    logRefusal (r.output, 1, "output");

    if (r.oneDeviceRefused)
        host.log (Log::warning, "WebWizard: reopen refused - one_device: the two sides would reopen as two units (in '"
                                    + record.inputDeviceName + "' / out '" + record.outputDeviceName + "'); nothing rebound");
    return r;
}

void LostDeviceReopen::followRelistedNames (const Resolution& r, const char* title)
{
    // Handles the case where the stored identifiers still hold but a name has changed. A rebound
    // is left to acceptReboundOpen, which moves the selection only after checking the open device.
    if (title == nullptr || r.incomplete || r.rebound())
        return;
    const auto& record = wizardState.deviceSelection;
    if (r.inputName == record.inputDeviceName && r.outputName == record.outputDeviceName)
        return;
    // An empty string means that the side keeps its name, which is how followSelection reads it.
    const auto newInput = r.inputName != record.inputDeviceName ? r.inputName : juce::String();
    const auto newOutput = r.outputName != record.outputDeviceName ? r.outputName : juce::String();
    host.followSelection (newInput, newOutput, title, {}, {});
}

// Picks the sentence in order of precedence: a missing device first, then one connected another
// way, then the general text. The compact form drops the name or cuts it short.
juce::String LostDeviceReopen::refusalText (const Resolution& r, bool compact) const
{
    static const juce::String checkConnection ("Check its connection, then try again.");
    const auto& record = wizardState.deviceSelection;
    const bool oneDevice = ! record.split;

    // If both sides of a split selection are missing, the input is the one named. A side that is
    // back under another connection kind does not count as missing here.
    const bool inputMissing = (r.inputGone && ! r.inputOtherKind) || r.inputUnlistedByName;
    if ((r.outputGone && ! r.outputOtherKind) || inputMissing || r.outputUnlistedByName)
    {
        if (compact)
            return checkConnection;
        const auto name = oneDevice ? record.deviceName : (inputMissing ? record.inputDeviceName : record.outputDeviceName);
        return deviceNotConnectedText (deviceSubjectText (oneDevice, inputMissing, name));
    }

    if ((r.inputGone && r.inputOtherKind) || (r.outputGone && r.outputOtherKind))
    {
        // When both sides came back another way, the output side supplies the name and the
        // connection word.
        const bool isInput = ! (r.outputGone && r.outputOtherKind);
        const auto& side = isInput ? r.input : r.output;
        const auto& other = isInput ? r.output : r.input;
        auto word = connectionKindText (side.storedFacts);
        // The two sides of one device share its connection, so the other side's stored kind can
        // fill in for an unknown one. In a split selection they may be different devices, so no
        // word is borrowed.
        if (word.isEmpty() && oneDevice)
            word = connectionKindText (other.storedFacts);
        auto name = oneDevice ? record.deviceName : (isInput ? record.inputDeviceName : record.outputDeviceName);
        if (word.isNotEmpty())
        {
            if (compact)
                name = compactName (name);
            return deviceSubjectText (oneDevice, isInput, name) + " was connected via " + word + ". Please use " + word + " and try again.";
        }
        if (compact)
            name.clear();
        return deviceSubjectText (oneDevice, isInput, name)
               + " is connected in a different way than before. Please connect it the way it was, then try again.";
    }

    return compact ? checkConnection : selectedDeviceNotConnectedText (wizardState, r.inputGone);
}

// Runs after the open. Returns true once the selection has been moved to the rebound device, and
// false after closing a device that does not match.
bool LostDeviceReopen::acceptReboundOpen (const Resolution& r, const char* title, bool lossLatchBefore)
{
    auto& record = wizardState.deviceSelection;
    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    auto* inputDevice = deviceManager.isPairTopologyActive() ? deviceManager.getPairInputDevice() : open;
    // A count of -1 marks a device that is not there, which keeps it apart from a device that
    // opened with no channels.
    const int inputChannels = inputDevice != nullptr ? inputDevice->getInputChannelNames().size() : -1;
    const int outputChannels = open != nullptr ? open->getOutputChannelNames().size() : -1;

    // Both devices must be open, but counts and identifiers are compared only on a rebound side; a
    // side that kept its identifier is not held to its earlier count.
    const bool countsOk = inputDevice != nullptr && open != nullptr
                          && (! r.inputRebound || inputChannels == record.inputChannelCount)
                          && (! r.outputRebound || outputChannels == record.outputChannelCount);
    const auto inputId = inputDevice != nullptr ? deviceManager.openDeviceIdentifier (*inputDevice, true) : juce::String();
    const auto outputId = open != nullptr ? deviceManager.openDeviceIdentifier (*open, false) : juce::String();
    const bool idsOk = (! r.inputRebound || inputId == r.inputIdentifier) && (! r.outputRebound || outputId == r.outputIdentifier);

    if (countsOk && idsOk)
    {
        // record is a reference, so the identifiers used for the keys below are read after this
        // call and must not be cached before it.
        host.storeOpenDeviceInState();
        juce::String inKey, outKey, openKey;
        if (record.split)
        {
            // The keys follow the rule for page ids: the identifier, or the name when the
            // identifier is empty or contains the separator.
            inKey = usableIdentifier (record.inputUid) ? record.inputUid : r.inputName;
            outKey = usableIdentifier (record.outputUid) ? record.outputUid : r.outputName;
            openKey = inKey + "|" + outKey;
        }
        else
        {
            if (record.inputUid == record.outputUid)
                openKey = usableIdentifier (record.outputUid) ? record.outputUid : r.outputName;
            else if (usableIdentifier (record.inputUid) && usableIdentifier (record.outputUid))
                openKey = record.outputUid + "|" + record.inputUid;
            else
                openKey = r.outputName;
            inKey = outKey = openKey;
            selection.selectedDeviceToken = openKey;
        }
        // Has the same form as the key that resetSpeakersOnDeviceChange compares. With an empty
        // deviceKeyIdentifier and the open key U2 it becomes "|U2", which is what a later
        // selection of token U2 builds, so the speaker setup survives.
        selection.lastOpenedDeviceKey = record.deviceKeyIdentifier + "|" + openKey;
        const auto newInput = r.inputName != record.inputDeviceName ? r.inputName : juce::String();
        const auto newOutput = r.outputName != record.outputDeviceName ? r.outputName : juce::String();
        host.followSelection (newInput, newOutput,
                              juce::String (title) + " - the device is back under a new CoreAudio UID (same unit, another USB socket)",
                              inKey, outKey);
        return true;
    }

    const auto detail = countsOk ? juce::String ("opened another endpoint than the one the rule chose")
                                 : "opened with " + juce::String (inputChannels) + " in / " + juce::String (outputChannels)
                                       + " out channels, not the selected device's " + juce::String (record.inputChannelCount)
                                       + " / " + juce::String (record.outputChannelCount);
    host.log (Log::warning, "WebWizard: " + juce::String (title) + " - the rebound device " + detail + " - closed, not adopted");
    deviceManager.closeRefusedOpen (lossLatchBefore);
    return false;
}

void LostDeviceReopen::forgetLoggedRefusals()
{
    // After this the next refusal is logged even if its facts are the same as before.
    for (auto& key : lastRefusalKeys)
        key.clear();
}
} // namespace RezovErizo::Wizard
