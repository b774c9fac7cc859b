// The saved plug-in state: getStateInformationImpl writes the RezovErizoState tree and
// setStateInformationImpl reads it back, the plain settings at once on the host's
// thread and the calibration on the session restore's worker.

#include "plugin/processor/processor_core.h"

#include "common/text/strict_json.h"
#include "common/text/value_tree_blob.h"
#include "plugin/processor/saved_state_blob.h"
#include "plugin/processor/saved_state_keys.h"
#include "plugin/snapshots/linked_state_rules.h"
#include "plugin/snapshots/shared_snapshot_store.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"

#include <cmath>

using RezovErizo::ProcessorCore;

namespace
{
namespace Keys = RezovErizo::SavedStateKeys;
using ManagerKeys = RezovErizo::ConfigurationManager::SavedStateKeys;
using AutoLoad = RezovErizo::ConfigurationManager::AutoLoadSettings;

// The list order is kept, so a name's position survives the round trip through readNameList. Names
// "L" and "R" give a JSON array of those two strings, and an empty list gives an empty array.
juce::String jsonArrayText (const juce::StringArray& names)
{
    juce::Array<juce::var> array;
    for (const auto& name : names)
        array.add (name);
    return juce::JSON::toString (juce::var (array));
}

// Stores the indexes of the raised flags rather than one value per channel: flags 0 and 3 raised
// give [0, 3], and none raised gives an empty array. Each flag is loaded separately, so a change
// made during the loop may or may not be included.
juce::String flagListText (const std::array<std::atomic<bool>, ProcessorCore::kMeterChannels>& flags)
{
    juce::Array<juce::var> array;
    for (int c = 0; c < ProcessorCore::kMeterChannels; ++c)
        if (flags[(size_t) c].load())
            array.add (c);
    return juce::JSON::toString (juce::var (array));
}

// Appends to names without clearing it, so callers pass an empty list. A missing property reads as
// empty text, and text that does not parse to an array adds nothing. Elements that are not strings
// are taken in their text form.
void readNameList (const juce::ValueTree& state, const char* property, juce::StringArray& names)
{
    const auto parsed = RezovErizo::parseStrictJsonOrVoid (state.getProperty (property).toString());
    if (const auto* array = parsed.getArray())
        for (const auto& element : *array)
            names.add (element.toString());
}

/** A saved number, or the fallback when it is missing or not finite. */
double finiteOr (const juce::ValueTree& state, const char* property, double fallback)
{
    // A missing property would convert to 0, which passes the finite test below, so without this
    // check a state with no volume would restore as 0 instead of the fallback.
    if (! state.hasProperty (property))
        return fallback;
    const double value = state.getProperty (property);
    return std::isfinite (value) ? value : fallback;
}

/** A fader-match level: finite and at most 400 dB in magnitude, else 0. */
bool isBelievableDb (double db)
{
    // This only tests; the caller puts in the 0. The limit itself passes, with either sign.
    return std::isfinite (db) && std::abs (db) <= Keys::maxFaderMatchDb;
}
} // namespace

// Lets no exception reach the host: a save that fails hands over an empty block.
void ProcessorCore::getStateInformation (juce::MemoryBlock& destData)
{
    try
    {
        getStateInformationImpl (destData);
    }
    catch (...)
    {
        // getStateInformationImpl writes straight into destData, so a throw could leave part of a
        // state in it.
        destData.reset();
    }
}

// Brackets setStateInformationImpl with applyingHostState, so other code can tell a change that
// comes from the host's state from one the user makes. The linked state is posted afterwards even
// when the blob was refused or the restore threw.
void ProcessorCore::setStateInformation (const void* data, int sizeInBytes)
{
    // Set before the blob is looked at and not taken back here: it records that the host has
    // called, not that its state was accepted.
    sessionRestore.hostStateApplied.store (true);
    sessionRestore.applyingHostState.store (true);
    try
    {
        setStateInformationImpl (data, sizeInBytes);
    }
    catch (...)
    {
    }
    // Reached after an exception too, because the catch above swallows it; otherwise the flag
    // would stay raised. Settings applied before the throw keep their restored values.
    sessionRestore.applyingHostState.store (false);
    // A linked instance takes the shared record over again: the host's state must not
    // leave it out of step with the others.
    linked.postAdoptLinkedState();
}

// Collects the settings in root, adds the calibration's identity, then writes by one of two
// routes: with the embedded calibration spliced in, or as a plain tree. setStateInformationImpl
// reads the block back with ValueTree::readFromData.
void ProcessorCore::getStateInformationImpl (juce::MemoryBlock& destData)
{
    juce::ValueTree root (ManagerKeys::stateType);
    // The reader uses this number to decide whether the display names and the mute and solo lists
    // are read at all.
    root.setProperty (Keys::stateVersion, Keys::currentVersion, nullptr);
    // Saved in the parameter's own units, not as the host's 0 to 1 value; the reader converts it
    // back with convertTo0to1.
    root.setProperty (Keys::volume, static_cast<double> (hostParams.volumeParam->get()), nullptr);
    // The cast selects the base class's getValue, which gives the normalised value; 0.5 and above
    // counts as on.
    root.setProperty (Keys::bypass, static_cast<juce::AudioProcessorParameter*> (hostParams.bypassParam)->getValue() >= 0.5f, nullptr);
    root.setProperty (Keys::gainLimit, controls.gainLimit.load(), nullptr);
    root.setProperty (Keys::dim, static_cast<juce::AudioProcessorParameter*> (hostParams.dimParam)->getValue() >= 0.5f, nullptr);
    root.setProperty (Keys::dimAmountDb, static_cast<double> (meteringPage.dimAmountDb.load()), nullptr);
    root.setProperty (Keys::uiZoom, static_cast<double> (meteringPage.uiZoom.load()), nullptr);
    root.setProperty (Keys::autoBypassRendering, controls.autoBypassRendering.load(), nullptr);
    root.setProperty (Keys::showExtraChannels, meteringPage.showExtraChannels.load(), nullptr);
    root.setProperty (Keys::spectrumSource, spectrumAnalyzer.sourceIsOutput() ? Keys::outputSpectrum : 0, nullptr);
    root.setProperty (Keys::meterFullscreen, meteringPage.meterFullscreen.load(), nullptr);
    root.setProperty (Keys::userEq, calibration.userEq.getStateJson(), nullptr);
    // The slot number is not enough by itself, since the slot may be overwritten before the state
    // is read again. The identity saved with it lets the reader notice that.
    root.setProperty (Keys::snapshotActiveSlot, position.activeSnapshotSlot.load(), nullptr);
    const auto identity = position.activeSnapshotIdentity.get();
    // With no snapshot active the text is just the separator, which the reader splits into two
    // empty parts and rejects.
    root.setProperty (Keys::snapshotActiveIdentity, identity.calFileUuid + Keys::identitySeparator + identity.eqHash, nullptr);

    // One copy serves all five properties, so they describe the same match even if another thread
    // sets a new one meanwhile.
    const FaderMatch match = position.faderMatch.get();
    root.setProperty (Keys::faderMatchCal, match.cal, nullptr);
    root.setProperty (Keys::faderMatchHasRef, match.hasRef, nullptr);
    root.setProperty (Keys::faderMatchRefDb, match.refDb, nullptr);
    root.setProperty (Keys::faderMatchGroup, match.group, nullptr);
    root.setProperty (Keys::faderMatchOffset, match.offsetDb, nullptr);

    const auto names = displayNames.get();
    root.setProperty (Keys::inputDisplayOverrides, jsonArrayText (names.inputs), nullptr);
    root.setProperty (Keys::outputDisplayOverrides, jsonArrayText (names.outputs), nullptr);

    root.setProperty (Keys::inputMute, flagListText (controls.inputMuteFlags), nullptr);
    root.setProperty (Keys::inputSolo, flagListText (controls.inputSoloFlags), nullptr);
    root.setProperty (Keys::outputMute, flagListText (controls.outputMuteFlags), nullptr);
    root.setProperty (Keys::outputSolo, flagListText (controls.outputSoloFlags), nullptr);

    // The calibration: the one under restore while a restore is pending, else the
    // loaded one, else the identity a restore did not find, so that no save loses it.
    const auto underRestore = sessionRestore.copyCalibrationUnderRestore (root);
    if (! underRestore.isValid())
    {
        // Loaded flag and identity come from a single snapshot, so they agree with each other.
        // With nothing loaded, one filled pending field is enough to write the whole pending
        // identity; with none filled, only the auto-load settings are added.
        const auto snapshot = calibration.configManager.getStateSnapshot();
        if (snapshot.loaded)
            RezovErizo::ConfigurationManager::writeStateIdentity (root, snapshot.configPath, snapshot.fileName, snapshot.uuid,
                                                                  snapshot.calibrationId);
        else if (snapshot.pendingHasEmbeddedData || snapshot.pendingUuid.isNotEmpty() || snapshot.pendingCalibrationId.isNotEmpty()
                 || snapshot.pendingConfigPath.isNotEmpty() || snapshot.pendingHasForeignPath)
            RezovErizo::ConfigurationManager::writeStateIdentity (root, snapshot.pendingConfigPath, snapshot.pendingFileName,
                                                                  snapshot.pendingUuid, snapshot.pendingCalibrationId);
        root.appendChild (snapshot.autoLoad.toValueTree(), nullptr);
    }

    // The embedded calibration goes from the state under restore straight into the host's
    // block: the save holds no copy of it other than the one it hands over.
    if (const auto* embedded = underRestore.getProperty (ManagerKeys::embeddedData).getBinaryData())
    {
        // The bytes still belong to underRestore, which must live until this call returns. An
        // invalid underRestore has no such property, so that case takes the plain route below.
        RezovErizo::SavedStateBlob::writeWithBinaryProperty (root, ManagerKeys::embeddedData, *embedded, destData);
        return;
    }
    destData.reset();
    juce::MemoryOutputStream out (destData, false);
    root.writeToStream (out);
    // The stream grows destData ahead of need; the flush cuts it to the bytes really written.
    out.flush();
}

// Checks the blob before changing anything, then applies the settings in an order that matters:
// the fader match may need the restored snapshot slot, and the calibration restore needs the
// display names. A missing property generally resets its setting to a default instead of keeping
// the present value; an empty EQ text is the exception.
void ProcessorCore::setStateInformationImpl (const void* data, int sizeInBytes)
{
    // Also stops zero and negative sizes before the cast, which would turn a negative size into a
    // huge one.
    if (data == nullptr || sizeInBytes <= 0 || ! RezovErizo::isReadableValueTreeBlob (data, static_cast<size_t> (sizeInBytes)))
        return;
    // Read once: the calibration restore keeps this tree, which may hold a whole embedded
    // calibration, rather than a copy of the blob it would read again.
    const auto state = juce::ValueTree::readFromData (data, static_cast<size_t> (sizeInBytes));
    if (! state.isValid() || ! state.hasType (ManagerKeys::stateType))
        return; // a foreign or damaged blob changes nothing

    // Only a missing or non-finite volume becomes 1.0; that is a value in the parameter's units,
    // converted on the next line.
    const double volume = finiteOr (state, Keys::volume, 1.0);
    hostParams.volumeParam->setValueNotifyingHost (hostParams.volumeParam->convertTo0to1 (static_cast<float> (volume)));

    const bool bypass = state.getProperty (Keys::bypass, false);
    hostParams.bypassParam->setValueNotifyingHost (bypass ? 1.0f : 0.0f);
    // Stored directly as well as through the parameter, so bypassState is right from here on,
    // whatever the parameter's listeners do.
    controls.bypassState.store (bypass);
    controls.gainLimit.store (static_cast<bool> (state.getProperty (Keys::gainLimit, true)));
    hostParams.dimParam->setValueNotifyingHost (static_cast<bool> (state.getProperty (Keys::dim, false)) ? 1.0f : 0.0f);

    // An amount outside the range moves to the nearer limit; the default stands in only for a
    // missing or non-finite one.
    const double dimDb = juce::jlimit (Keys::minDimDb, Keys::maxDimDb, finiteOr (state, Keys::dimAmountDb, RezovErizo::MeteringPage::kDefaultDimDb));
    meteringPage.setDimAmountDb (static_cast<float> (dimDb));
    notices.notifyParameterChanged ("dimAmount");

    // Kept to find out below whether the restored zoom, after clamping, really differs.
    const float previousZoom = meteringPage.uiZoom.load();
    meteringPage.uiZoom = static_cast<float> (juce::jlimit (Keys::minZoom, Keys::maxZoom, finiteOr (state, Keys::uiZoom, 1.0)));
    controls.autoBypassRendering.store (static_cast<bool> (state.getProperty (Keys::autoBypassRendering, true)));
    // The engine settings of the host's shape are looked up again (nothing before the
    // first prepare); the debounced rebuild follows them.
    engineModes.resolveEngineSettingsForGrain (calibration.hostSampleRate.load(), calibration.hostBlockSize.load(), true, "state restore");
    engineModes.scheduleEngineModeRebuild();
    meteringPage.showExtraChannels = state.getProperty (Keys::showExtraChannels, false);

    const bool outputSpectrum = static_cast<int> (state.getProperty (Keys::spectrumSource, 0)) == Keys::outputSpectrum;
    spectrumAnalyzer.setSourceIsOutput (outputSpectrum);

    const bool wasFullscreen = meteringPage.meterFullscreen.load();
    meteringPage.meterFullscreen = state.getProperty (Keys::meterFullscreen, false);
    const bool zoomChanged = meteringPage.uiZoom.load() != previousZoom;
    if (zoomChanged || wasFullscreen != meteringPage.meterFullscreen.load())
        ++notices.pageStateVersion;
    // Looks the page up when it runs, not when it is made, because the editor may open or close in
    // between. zoomChanged is captured by value, since this function may have returned by then.
    const auto pushPage = [this, zoomChanged] {
        auto* page = notices.getPage();
        if (page == nullptr)
            return;
        if (zoomChanged)
            page->applyZoom();
        else
            page->updateSizeLimits (true);
        page->pushState (false);
    };
    // If the hop is refused, the push runs on the calling thread instead of being lost.
    if (! notices.hopToMessageThread (pushPage))
        pushPage();

    // A state without EQ text leaves the present EQ untouched.
    const auto eq = state.getProperty (Keys::userEq).toString();
    if (eq.isNotEmpty())
        calibration.userEq.setStateJsonIfChanged (eq, true);

    // The snapshot position stands only when the slot still holds what was recalled.
    const int slotIndex = state.getProperty (Keys::snapshotActiveSlot, -1);
    const auto identityText = state.getProperty (Keys::snapshotActiveIdentity).toString();
    const auto separator = identityText.indexOf (Keys::identitySeparator);
    // Without a separator both parts stay empty and the position is dropped below. Otherwise the
    // text is cut at the first separator, and + 1 steps over its one character: a separator at
    // index 36 gives characters 0 to 35 as the uuid and the rest from 37 as the hash.
    const auto savedUuid = separator < 0 ? juce::String() : identityText.substring (0, separator);
    const auto savedHash = separator < 0 ? juce::String() : identityText.substring (separator + 1);
    std::optional<RezovErizo::SnapshotSlot> restoredSlot;
    // The index is checked before getSlot uses it. Any failed test leaves restoredSlot empty,
    // which clears the position below.
    if (savedUuid.isNotEmpty() && savedHash.isNotEmpty() && RezovErizo::SnapshotSlotTable::isSlotIndex (slotIndex) && position.snapshotStore != nullptr)
    {
        const auto slot = position.snapshotStore->getSlot (slotIndex);
        // Computed from what the slot holds now. A slot that was overwritten with another
        // calibration or EQ since the save no longer matches.
        const RezovErizo::SnapshotSlotFingerprint fingerprint (slot);
        if (! slot.empty && fingerprint.fileUuid.isNotEmpty() && fingerprint.eqHash.isNotEmpty() && fingerprint.fileUuid == savedUuid
            && fingerprint.eqHash == savedHash)
            restoredSlot = slot;
    }
    // Slot number and identity change within one update, both derived from restoredSlot: either
    // the index with its uuid and hash, or -1 with an empty identity.
    position.activeSnapshotIdentity.update ([&] (SnapshotIdentity& identity) {
        position.activeSnapshotSlot.store (restoredSlot ? slotIndex : -1);
        identity = restoredSlot ? SnapshotIdentity { savedUuid, savedHash } : SnapshotIdentity {};
    });
    position.snapshotUiDirty.store (true);

    // Three sources in order: the saved properties, else the restored snapshot slot, else the
    // defaults. The save writes all five properties together, so the presence of the first stands
    // for the group.
    FaderMatch match;
    if (state.hasProperty (Keys::faderMatchCal))
    {
        match.cal = state.getProperty (Keys::faderMatchCal).toString().trim();
        match.hasRef = state.getProperty (Keys::faderMatchHasRef, false);
        match.refDb = state.getProperty (Keys::faderMatchRefDb, 0.0);
        match.group = state.getProperty (Keys::faderMatchGroup).toString();
        match.offsetDb = state.getProperty (Keys::faderMatchOffset, 0.0);
    }
    else if (restoredSlot)
    {
        match.cal = RezovErizo::LinkedStateRules::makeIdentityKey ({}, restoredSlot->calibrationId, restoredSlot->calPath);
        match.hasRef = restoredSlot->hasRefLoudness;
        match.refDb = restoredSlot->refLoudnessDb;
        match.group = restoredSlot->loudnessGroup;
        match.offsetDb = restoredSlot->loudnessOffsetDb;
    }
    // A reference needs a believable level and a group; failing either, it is dropped, while cal,
    // group and offset stay. For example, a reference of -20 dB with no group and an offset of 3
    // dB ends as no reference with the 3 dB offset.
    if (! isBelievableDb (match.refDb) || (match.hasRef && match.group.isEmpty()))
    {
        match.hasRef = false;
        match.refDb = 0.0;
    }
    if (! isBelievableDb (match.offsetDb))
        match.offsetDb = 0.0;
    position.faderMatch.set (match);

    // A state without a version counts as 0. Below displayNamesVersion the lists stay empty, and
    // the set that follows still replaces the names now in use.
    const int version = state.getProperty (Keys::stateVersion, 0);
    RezovErizo::ChannelDisplayNames names;
    if (version >= Keys::displayNamesVersion)
    {
        readNameList (state, Keys::inputDisplayOverrides, names.inputs);
        readNameList (state, Keys::outputDisplayOverrides, names.outputs);
    }
    displayNames.set (std::move (names));

    // readChannelFlagList only raises flags, so they are all lowered first; otherwise mutes and
    // solos from before the restore would survive, also with a state too old to hold any.
    for (auto* flags : { &controls.inputMuteFlags, &controls.inputSoloFlags, &controls.outputMuteFlags, &controls.outputSoloFlags })
        for (auto& flag : *flags)
            flag.store (false);
    if (version >= Keys::muteSoloVersion)
    {
        readChannelFlagList (state, Keys::inputMute, controls.inputMuteFlags);
        readChannelFlagList (state, Keys::inputSolo, controls.inputSoloFlags);
        readChannelFlagList (state, Keys::outputMute, controls.outputMuteFlags);
        readChannelFlagList (state, Keys::outputSolo, controls.outputSoloFlags);
        // Mute wins over solo on the same channel: mutes [2] with solos [2, 5] end as channel 2
        // muted and channel 5 soloed.
        for (int c = 0; c < kMeterChannels; ++c)
        {
            if (controls.inputMuteFlags[(size_t) c].load())
                controls.inputSoloFlags[(size_t) c].store (false);
            if (controls.outputMuteFlags[(size_t) c].load())
                controls.outputSoloFlags[(size_t) c].store (false);
        }
    }

    // Comes last because the restore fits the display names to the calibration's channel counts,
    // so they must already be in place.
    sessionRestore.launchConfigRestoreFromState (state);
}

// Raises the flags listed in the property and lowers none. Text that is not a JSON array changes
// nothing, and an unusable element is skipped without losing the others.
void ProcessorCore::readChannelFlagList (const juce::ValueTree& state, const char* property,
                                               std::array<std::atomic<bool>, kMeterChannels>& flags)
{
    const auto parsed = RezovErizo::parseStrictJsonOrVoid (state.getProperty (property).toString());
    const auto* array = parsed.getArray();
    if (array == nullptr)
        return;
    for (const auto& element : *array)
    {
        // Text and booleans would convert to numbers, so true would otherwise raise channel 1.
        if (! (element.isInt() || element.isInt64() || element.isDouble()))
            continue;
        const double value = element;
        // Tested as a double because converting one outside int's range is undefined. The cast
        // truncates towards zero, so -0.5 still means channel 0 and 2.9 means channel 2, while
        // -1.0 and kMeterChannels are refused.
        if (! std::isfinite (value) || value <= -1.0 || value >= static_cast<double> (kMeterChannels))
            continue;
        flags[(size_t) static_cast<int> (value)].store (true);
    }
}
