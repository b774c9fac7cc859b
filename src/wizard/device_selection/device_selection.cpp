/*
 * Builds the page's device lists, turns the page's tokens into endpoint names, opens one device or
 * an input/output pair, and reports the outcome to the page. A selection first resolves its
 * tokens, then passes through the host's selection gate; the gate's callbacks resolve the tokens
 * again, open or refuse, and hand the error text to a report method. An empty error means success
 * throughout. The report methods store channel counts and identities in
 * wizardState.deviceSelection and push the result. The wizard state outlives a single call and is
 * also what the reopen rules compare against, so names, split flags and identities have to change
 * together.
 */
#include "wizard/device_selection/device_selection.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "platform/audio/microphone_permission_service.h"
#include "wizard/audio/devices/device_enumerator.h"
#include "wizard/audio/devices/device_properties.h"
#include "wizard/device_selection/device_identity_rules.h"
#include "wizard/device_selection/device_names.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/device_selection/open_device_reads.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/selection_texts.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
// The page's device lists, the single-device and the split selection, what an open leaves in the
// wizard state (channel counts, identities, microphone channels), the page's report of the open and
// the selection record following what a reopen left open. Message thread.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
using Log = WizardDebugLogger;

// A rate asked for by the page is passed on only if it rounds to one of these.
constexpr std::array<long, 6> standardRates { 44100, 48000, 88200, 96000, 176400, 192000 };

juce::DynamicObject* newObject (juce::var& holder)
{
    // The var holds the reference that keeps the object alive. The returned pointer is only for
    // filling in properties and must not be used once the holder and its copies are gone.
    holder = juce::var (new juce::DynamicObject());
    return holder.getDynamicObject();
}

juce::String rateText (double hz)
{
    // A whole rate is printed without decimals, 48000.0 as "48000"; a fractional or non-finite one
    // goes through the plain double conversion.
    return std::isfinite (hz) && hz == std::floor (hz) ? juce::String ((juce::int64) hz) : juce::String (hz);
}

void append (juce::var& list, const juce::var& entry)
{
    // The list starts as a void var and becomes an array with its first entry. A list that
    // received none is therefore pushed as void, not as an empty array, and entryCount gives 0 for
    // it.
    if (! list.isArray())
        list = juce::var (juce::Array<juce::var>());
    list.append (entry);
}

int entryCount (const juce::var& list) { return list.isArray() ? list.size() : 0; }

/** The page's id of a device: its UID, unless that is empty or holds "|" (the device key's separator). */
juce::String pageDeviceId (const juce::String& name, const juce::String& uid)
{
    // Tokens are joined with "|" into device keys and cut at the first one, so an identifier that
    // contains it would shift the parts of the key.
    return uid.isEmpty() || uid.containsChar ('|') ? name : uid;
}

// Gives the first record with this exact name, or null. The pointer leads into the caller's array
// and is valid only while that array lives unchanged.
const DeviceEnumerator::DeviceInfo* recordNamed (const juce::Array<DeviceEnumerator::DeviceInfo>& records,
                                                 const juce::String& name)
{
    for (const auto& record : records)
        if (record.name == name)
            return &record;
    return nullptr;
}

/** The enumerator's records: of the devices with both sides (the one-device list), or of every
    device with a channel (the two-device lists, whose output may have no input and the reverse). */
juce::Array<DeviceEnumerator::DeviceInfo> enumeratorRecords (WizardDebugLogger* logger, bool eitherSide = false)
{
    auto enumerator = DeviceEnumerator::createForPlatform (logger);
    // Without an enumerator the lists are still built from the device type's names; their channel
    // counts then read -1.
    if (enumerator == nullptr)
        return {};
    return eitherSide ? enumerator->enumerateDevicesOfEitherSide() : enumerator->enumerateDevices();
}

/** One side of what is open: the device type's name, the endpoint's UID and its digest, the device name. */
struct CurrentEndpoint
{
    juce::String deviceTypeName, uid, uidDigest, name;
};

CurrentEndpoint currentEndpoint (WizardAudioDeviceManager& devices, bool isInput)
{
    // While a pair is active, the current device is the output side and the input is a separate
    // device. If the wanted side is not open, every field stays empty, so callers can store the
    // result without a check of their own.
    auto* current = devices.getJuceDeviceManager().getCurrentAudioDevice();
    auto* device = isInput && devices.isPairTopologyActive() ? devices.getPairInputDevice() : current;
    if (device == nullptr)
        return {};
    const auto uid = devices.openDeviceIdentifier (*device, isInput);
    return { devices.currentDeviceTypeName(), uid, sha256HexOfUtf8 (uid), device->getName() };
}

/** The device that records: the pair's input device while the pair runs, else the open device. */
juce::AudioIODevice* recordingDevice (WizardAudioDeviceManager& devices)
{
    if (devices.isPairTopologyActive())
        return devices.isPairRunning() ? devices.getPairInputDevice() : nullptr;
    return devices.getJuceDeviceManager().getCurrentAudioDevice();
}

bool containsIgnoringCase (const juce::String& text, const juce::String& part)
{
    // JUCE finds an empty string in every text. Without the first test an unresolved name would
    // count as mentioned in the error.
    return part.isNotEmpty() && text.containsIgnoreCase (part);
}


/** The names of a list in their order, each once, with the identifier the type gives on identifierSide;
    virtual devices left out, and names missing from mustAlsoList when it is given. */
std::vector<std::pair<juce::String, juce::String>> usableDevices (const Platform::Audio::IdentifiedDeviceType& type,
                                                                 const juce::StringArray& names, bool identifierSide,
                                                                 const juce::StringArray* mustAlsoList)
{
    std::vector<std::pair<juce::String, juce::String>> usable;
    juce::StringArray taken;
    for (const auto& name : names)
    {
        // The cheap list checks come before the identifier lookup. Names are compared exactly, and
        // the first of several equal names is the one that is kept.
        if (taken.contains (name) || (mustAlsoList != nullptr && ! mustAlsoList->contains (name)))
            continue;
        const auto uid = type.getDeviceIdentifier (name, identifierSide);
        if (isVirtualDevice (name, uid))
            continue;
        // A name is marked as taken only after it has passed the virtual-device test, so taken and
        // usable always hold the same names.
        taken.add (name);
        usable.emplace_back (name, uid);
    }
    return usable;
}

/** The keys every list entry has: name, id, uid (the UID's digest) and type. */
juce::DynamicObject* newDeviceEntry (juce::var& entry, const juce::String& name, const juce::String& uid,
                                     const juce::String& typeName)
{
    auto* object = newObject (entry);
    object->setProperty ("name", name);
    object->setProperty ("id", pageDeviceId (name, uid));
    object->setProperty ("uid", sha256HexOfUtf8 (uid));
    object->setProperty ("type", typeName);
    return object;
}

/** One side's split list, with the enumerator's count of that side. */
juce::var buildSplitDeviceList (Platform::Audio::IdentifiedDeviceType& type,
                                const juce::Array<DeviceEnumerator::DeviceInfo>& records, bool isInput)
{
    juce::var list;
    for (const auto& [name, uid] : usableDevices (type, type.getDeviceNames (isInput), isInput, nullptr))
    {
        // A device that the type lists but the enumerator does not know is still offered, with -1
        // for its channel count.
        const auto* record = recordNamed (records, name);
        juce::var entry;
        newDeviceEntry (entry, name, uid, type.getTypeName())
            ->setProperty ("channels", record == nullptr ? -1 : (isInput ? record->inputChannels : record->outputChannels));
        append (list, entry);
    }
    return list;
}


juce::String sideWord (int side)
{
    // Any value other than 1 and 2, including 0, reads as both sides.
    return side == 2 ? "input" : side == 1 ? "output" : "both";
}

juce::String causeWord (int cause)
{
    // These words go out in the telemetry as fixed values, so a cause without a case of its own is
    // sent as "other" instead of a bare number.
    switch (cause)
    {
        case 1: return "held";
        case 2: return "disconnected";
        case 3: return "exclusive_access_disabled";
        case 4: return "permission_denied";
        case 5: return "buffer_size";
        default: return "other";
    }
}

/** A rate as the split selection's log lines give it. */
juce::String pageRateText (double hz) { return juce::String (pageRate (hz)); }
} // namespace

// JSON has no form for NaN or infinity, so a rate that is not finite reaches the page as 0.
double pageRate (double hz) { return std::isfinite (hz) ? hz : 0.0; }

juce::String openEndpointUidDigest (WizardAudioDeviceManager& devices, bool isInput)
{
    return currentEndpoint (devices, isInput).uidDigest;
}

juce::String blockedMicrophoneKind()
{
    namespace Status = Platform::Audio::MicrophoneStatus;
    // Any status other than restricted and denied, including one where the user has not been asked
    // yet, gives an empty string, and callers then leave the permission fields out.
    const auto status = Platform::Audio::microphonePermissionService()->authorizationStatus();
    if (status == Status::restricted)
        return "restricted";
    if (status == Status::denied)
        return "denied";
    return {};
}

juce::String selectedDeviceNotConnectedText (const WizardState& state, bool isInput)
{
    // isInput matters only for a split selection. A single device is named as a whole, or just
    // called "the device" when no name is stored.
    const auto& record = state.deviceSelection;
    juce::String subject;
    if (record.split)
        subject = deviceRoleText (isInput, isInput ? record.inputDeviceName : record.outputDeviceName);
    else
        subject = record.deviceName.isNotEmpty() ? "the device (" + record.deviceName + ")" : juce::String ("the device");
    return deviceNotConnectedText (capitalizeFirst (subject));
}

DeviceSelection::DeviceSelection (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, WizardState& wizardStateToUse,
                                  DeviceState& deviceToUse, SessionTiming& timingToUse, PairReopenChain& pairReopenChainToUse,
                                  WizardDebugLogger* loggerToUse)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (wizardStateToUse),
      device (deviceToUse),
      timing (timingToUse),
      pairReopenChain (pairReopenChainToUse),
      logger (loggerToUse)
{
}

DeviceSelection::~DeviceSelection() = default;

// Lists ------------------------------------------------------------------------------------------

void DeviceSelection::nativeRefreshDevices (const juce::Array<juce::var>&, Completion completion)
{
    // The list itself travels through a push to the page. The completion only ends the call, and
    // does so even when the refresh has been put off.
    refreshDevices();
    completion (juce::var());
}

void DeviceSelection::nativeRefreshSplitDevices (const juce::Array<juce::var>&, Completion completion)
{
    refreshSplitDevices();
    completion (juce::var());
}

// Returns true when the refresh has been queued and the caller must return without scanning. This
// happens only on the two pages for earlier measurements, after the flow was entered, and while
// the host still has a hold pending.
bool DeviceSelection::deferRefreshWhileHoldPending (void (DeviceSelection::*refresh)())
{
    if ((host.currentPage() != Pages::previousMeasurements && host.currentPage() != Pages::resumeFork) || ! device.vasqFlowEntered
        || ! host.desktopHostHoldPending())
        return false;
    // The queued action may run after this object is gone, so it holds a weak reference and then
    // does nothing.
    juce::WeakReference<DeviceSelection> weak (this);
    device.deferredActions.push_back ([weak, refresh] {
        // The refresh is called from its start, so it checks the hold again and can queue itself
        // once more.
        if (auto* selector = weak.get())
            (selector->*refresh)();
    });
    return true;
}

Platform::Audio::IdentifiedDeviceType* DeviceSelection::preferredDeviceType()
{
    const auto wanted = Platform::Audio::preferredDeviceTypeName();
    // Null means either that no type has the preferred name or that the type does not offer
    // identifiers. Callers have to handle both the same way.
    for (auto* type : devices.getJuceDeviceManager().getAvailableDeviceTypes())
        if (type->getTypeName() == wanted)
            return dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (type);
    return nullptr;
}

void DeviceSelection::refreshDevices()
{
    if (deferRefreshWhileHoldPending (&DeviceSelection::refreshDevices))
        return;
    auto* type = preferredDeviceType();
    if (type == nullptr)
    {
        host.log (Log::warning, juce::String::fromUTF8 ("WebWizard: CoreAudio device type not found \xe2\x80\x94 cannot enumerate (expected on macOS)"));
        // The page still gets an answer, with a void list, so it is not left waiting for a refresh
        // that cannot happen.
        pushDevicesLoaded (juce::var());
        return;
    }
    // JUCE requires a scan before the names are read; without it the lists would be missing or out
    // of date.
    type->scanForDevices();
    const auto inputs = type->getDeviceNames (true);
    const auto outputs = type->getDeviceNames (false);
    // The one-device records cover devices with both sides, matching the list below, which keeps
    // only input names that also appear among the outputs.
    const auto records = enumeratorRecords (logger);

    juce::var list;
    // The single-name list names a device by its output side.
    for (const auto& [name, uid] : usableDevices (*type, inputs, false, &outputs))
    {
        // -1 marks an unknown count and is different from 0, which would say that the side has no
        // channels.
        const auto* record = recordNamed (records, name);
        juce::var entry;
        auto* object = newDeviceEntry (entry, name, uid, type->getTypeName());
        object->setProperty ("inputChannels", record != nullptr ? record->inputChannels : -1);
        object->setProperty ("outputChannels", record != nullptr ? record->outputChannels : -1);
        append (list, entry);
    }
    host.log (Log::info, "WebWizard: CoreAudio devices usable with single name: " + juce::String (entryCount (list)));
    pushDevicesLoaded (list);
}

void DeviceSelection::refreshDevicesReportingLoss (const juce::String& missingName, const juce::String& missingText)
{
    // The two fields are set only for the duration of the refresh. They make pushDevicesLoaded
    // send the loss message with the list, and clearing them afterwards returns later refreshes to
    // the plain message.
    selection.pendingLostDeviceName = missingName;
    selection.pendingLostDeviceText = missingText;
    refreshDevices();
    selection.pendingLostDeviceName = {};
    selection.pendingLostDeviceText = {};
}

void DeviceSelection::refreshSplitDevices()
{
    if (deferRefreshWhileHoldPending (&DeviceSelection::refreshSplitDevices))
        return;
    juce::var inputs, outputs;
    if (auto* type = preferredDeviceType())
    {
        type->scanForDevices();
        // Records of devices with either side are needed here: an input-only microphone or an
        // output-only interface is valid in a pair, and would show -1 channels with the one-device
        // records.
        const auto records = enumeratorRecords (logger, true);
        inputs = buildSplitDeviceList (*type, records, true);
        outputs = buildSplitDeviceList (*type, records, false);
    }
    else
    {
        host.log (Log::warning, juce::String::fromUTF8 ("WebWizard: CoreAudio device type not found \xe2\x80\x94 cannot enumerate split devices"));
    }
    host.log (Log::info, juce::String::fromUTF8 ("WebWizard: split device lists \xe2\x80\x94 ") + juce::String (entryCount (inputs))
                        + " inputs, " + juce::String (entryCount (outputs)) + " outputs");
    // The payload goes out even when no device type was found; both lists are then void.
    juce::var payload;
    auto* object = newObject (payload);
    object->setProperty ("inputs", inputs);
    object->setProperty ("outputs", outputs);
    host.pushToPage ("onSplitDevicesLoaded", payload);
}

void DeviceSelection::pushDevicesLoaded (const juce::var& list)
{
    // The name decides which message is sent. A loss reported with text but an empty name would go
    // out as an ordinary list.
    if (selection.pendingLostDeviceName.isEmpty())
    {
        host.pushToPage ("onDevicesLoaded", list);
        return;
    }
    juce::var payload;
    auto* object = newObject (payload);
    object->setProperty ("name", selection.pendingLostDeviceName);
    object->setProperty ("text", selection.pendingLostDeviceText);
    object->setProperty ("devices", list);
    host.pushToPage ("onSelectedDeviceLost", payload);
}

// Tokens and rates -------------------------------------------------------------------------------

juce::String DeviceSelection::listedDeviceName (const Platform::Audio::IdentifiedDeviceType* type,
                                                const juce::String& name, int mode)
{
    if (type == nullptr)
        return {};
    // Mode 1 looks only at the inputs, mode 2 only at the outputs, and mode 0 accepts a name found
    // on either side.
    const bool listed = (mode != 2 && type->getDeviceNames (true).contains (name))
                        || (mode != 1 && type->getDeviceNames (false).contains (name));
    return listed ? name : juce::String();
}

DeviceSelection::ResolvedToken DeviceSelection::resolveDeviceToken (const juce::String& token, int mode)
{
    // The type the manager works with: its current one, else its first.
    Platform::Audio::IdentifiedDeviceType* type = nullptr;
    const auto& types = devices.getJuceDeviceManager().getAvailableDeviceTypes();
    const auto current = devices.currentDeviceTypeName();
    // The scan does not stop at the first match, so the last type with this name is used. A type
    // without identifiers leaves the pointer null, and the first type in the list is tried
    // instead.
    for (auto* candidate : types)
        if (candidate->getTypeName() == current)
            type = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (candidate);
    if (type == nullptr && ! types.isEmpty())
        type = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (types.getFirst());

    ResolvedToken resolved;
    // A page id is either an identifier or, for devices without a usable one, a name, so the
    // identifier lookup comes first and the name lookup is the fallback. Only mode 1 looks up the
    // identifier on the input side.
    auto name = deviceNameForIdentifier (type, token, mode == 1);
    resolved.byIdentifier = name.isNotEmpty();
    if (name.isEmpty())
        name = listedDeviceName (type, token, mode);
    // Mode 0 puts the same name on both sides, mode 1 fills only the input and mode 2 only the
    // output. An unknown token leaves the names empty, which is how callers detect it.
    if (mode != 2)
        resolved.inputName = name;
    if (mode != 1)
        resolved.outputName = name;
    return resolved;
}

double DeviceSelection::openRateFor (double requestedHz) const
{
    // A running session fixes the rate, whatever the page asks for.
    if (const int sessionHz = host.sessionRateHz(); sessionHz > 0)
        return sessionHz;
    // The test for a positive finite rate has to come first, because rounding NaN or infinity to a
    // long has no defined result. 48000.0 is returned as it is, while 50000 is not in the table
    // and gives 0.0, which stands for no particular rate.
    if (requestedHz > 0.0 && std::isfinite (requestedHz)
        && std::find (standardRates.begin(), standardRates.end(), std::lround (requestedHz)) != standardRates.end())
        return requestedHz;
    return 0.0;
}

// Selection --------------------------------------------------------------------------------------

void DeviceSelection::nativeSelectDevice (const juce::Array<juce::var>& args, Completion completion)
{
    // Missing arguments become an empty token and a rate of 0, which selectDevice and openRateFor
    // handle like any other unusable input.
    const auto token = args.isEmpty() ? juce::String() : args[0].toString();
    const double rate = args.size() < 2 ? 0.0 : static_cast<double> (args[1]);
    selectDevice (token, rate);
    completion (juce::var());
}

void DeviceSelection::selectDevice (const juce::String& token, double rateHz)
{
    const auto names = resolveDeviceToken (token, 0);
    if (names.inputName.isEmpty() || names.outputName.isEmpty())
    {
        // With a name missing this call opens nothing and only produces the error text. The gate
        // is skipped because there is nothing to open.
        const auto error = openDeviceForSelection (names.inputName, names.outputName, names.identifier, 0.0);
        reportDeviceSelection (token, names.inputName, names.outputName, names.identifier, error);
        return;
    }

    // The microphone's gain and name belong to the previous choice. They are dropped before the
    // gate, so they are gone even if the gate then refuses.
    wizardState.deviceSelection.micGainDb = std::numeric_limits<double>::quiet_NaN();
    wizardState.deviceSelection.micName.clear();
    // The rate is fixed before the gate and captured; a session rate that changes while the gate
    // waits does not alter this open.
    const double openRate = openRateFor (rateHz);
    juce::WeakReference<DeviceSelection> weak (this);

    // Both steps resolve the token again: the device may have gone while the gate waited.
    const auto recordIfResolved = [token] (DeviceSelection& selector) {
        const auto now = selector.resolveDeviceToken (token, 0);
        // The token and the record change only if both sides still resolve. Otherwise the earlier
        // selection stays, and the empty names lead to an error from openDeviceForSelection.
        if (now.inputName.isNotEmpty() && now.outputName.isNotEmpty())
        {
            selector.selection.selectedDeviceToken = token;
            selector.recordDeviceSelection (now.inputName, now.outputName);
        }
        return now;
    };
    // Two callbacks are handed over: the first opens the device and reports the result, the second
    // reports the gate's refusal without opening anything.
    host.beginSelectionGate (
        [weak, token, openRate, recordIfResolved] {
            auto* selector = weak.get();
            if (selector == nullptr)
                return;
            const auto now = recordIfResolved (*selector);
            const auto error = selector->openDeviceForSelection (now.inputName, now.outputName, now.identifier, openRate);
            selector->reportDeviceSelection (token, now.inputName, now.outputName, now.identifier, error);
        },
        [weak, token, recordIfResolved] (const juce::String& message) {
            auto* selector = weak.get();
            if (selector == nullptr)
                return;
            const auto now = recordIfResolved (*selector);
            // The flag marks the failure as a refusal in the payload and the telemetry for this
            // one report. The previous value is put back rather than false, so an enclosing report
            // keeps its own.
            const bool before = std::exchange (selector->selection.reportingVasqRefusal, true);
            selector->reportDeviceSelection (token, now.inputName, now.outputName, now.identifier, message);
            selector->selection.reportingVasqRefusal = before;
        });
}

// Returns an empty string when the device is open, otherwise a sentence for the user. It does not
// touch the selection record.
juce::String DeviceSelection::openDeviceForSelection (const juce::String& inputName, const juce::String& outputName,
                                                      const juce::String& identifier, double rateHz)
{
    const auto subjectName = outputName.isNotEmpty() ? outputName : inputName;
    // The default stands when a name is empty and no open is tried. It is one of the phrases
    // below, so it ends up as the not-connected sentence.
    juce::String error = "no such device";
    if (inputName.isNotEmpty() && outputName.isNotEmpty())
    {
        error = devices.reinitialiseWithDevice (inputName, outputName, WizardAudioDeviceManager::SingleDevice, -1, -1,
                                                rateHz, identifier, false);
        if (error.isEmpty())
            return {};
    }

    const auto subject = deviceSubjectText (true, false, subjectName);
    static const juce::StringArray goneWords { "no device", "not connected", "no such device", "not found",
                                               "no hardware", "unplugged", "not present" };
    const auto lower = error.toLowerCase();
    const bool saysGone = std::any_of (goneWords.begin(), goneWords.end(), [&] (const juce::String& w) { return lower.contains (w); });
    // A bare "no such device" is replaced by the not-connected sentence. An error that already
    // mentions one of the names carries more detail and goes on to the checks below.
    if (saysGone && ! containsIgnoringCase (error, inputName) && ! containsIgnoringCase (error, outputName))
        return deviceNotConnectedText (subject);
    // An error already written as a sentence is shown unchanged; wrapping it again would put one
    // sentence inside another.
    if (devices.getOpenErrorIsSentence())
        return error;
    return deviceOpenFailedText (subject, error);
}

void DeviceSelection::recordDeviceSelection (const juce::String& inputName, const juce::String& outputName)
{
    auto& record = wizardState.deviceSelection;
    // A single device carries the name of its output side, the same side the one-device list looks
    // up. followSelection keeps to this rule.
    record.deviceName = outputName;
    record.inputDeviceName = inputName;
    record.outputDeviceName = outputName;
    record.split = false;
    record.splitSameHardware = false;
    // The device manager has its own copy of the shared-device flag, which must be reset with the
    // record when leaving a split selection.
    devices.splitSharesOneDevice = false;
    // The identifier is looked up under the preferred type, so whether the device is an aggregate
    // can be decided before it has been opened.
    const auto identifier = devices.endpointIdentity().deviceIdentifierByName (
        outputName, false, Platform::Audio::preferredDeviceTypeName());
    record.aggregate = isAggregateDevice (outputName, identifier);
}

void DeviceSelection::reportDeviceSelection (const juce::String& token, const juce::String& inputName,
                                             const juce::String& outputName, const juce::String& identifier,
                                             juce::String error)
{
    auto& record = wizardState.deviceSelection;
    juce::var payload;
    auto* object = newObject (payload);
    object->setProperty ("name", outputName);
    object->setProperty ("inputName", inputName);
    object->setProperty ("outputName", outputName);
    object->setProperty ("id", token);
    object->setProperty ("aggregate", record.aggregate);
    // Set when two clocks may be involved: two separate devices, or an aggregate. A split
    // selection of one ordinary device runs on a single clock and gives false.
    object->setProperty ("driftMitigations", (record.split && ! record.splitSameHardware) || record.aggregate);

    if (auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice())
    {
        // Counts are noted for whatever device is open, even when an error came in. The call may
        // also fill in error, so the test for success has to be made again after it.
        const auto [inputs, outputs, rate] = noteOpenedCounts (*object, *open, *open, inputName, outputName, error);
        if (error.isEmpty())
        {
            host.log (Log::info, "WebWizard: Device opened: " + outputName + " (" + juce::String (inputs) + " in, "
                                + juce::String (outputs) + " out, " + rateText (rate) + " Hz)");
            // A blocked microphone does not fail the selection; the open succeeds and the page
            // gets the reason alongside.
            if (const auto blocked = blockedMicrophoneKind(); blocked.isNotEmpty())
            {
                object->setProperty ("micPermissionBlocked", true);
                object->setProperty ("micPermissionKind", blocked);
            }
            resetSpeakersOnDeviceChange (identifier + "|" + token);
        }
    }
    if (error.isNotEmpty())
        host.log (Log::error, "WebWizard: Device selection failed: " + error);

    const bool success = error.isEmpty();
    const bool resolved = inputName.isNotEmpty() && outputName.isNotEmpty();
    object->setProperty ("success", success);
    object->setProperty ("error", error);
    object->setProperty ("uid", success ? currentEndpoint (devices, false).uidDigest : juce::String());
    // Storing with success false empties the identities, so a failed open does not leave those of
    // an earlier device beside the new names. An unresolved token leaves the stored identities
    // alone.
    if (resolved)
        storeDeviceInfoInState (success);
    if (selection.reportingVasqRefusal && ! success)
        object->setProperty ("vasqRefusal", true);
    // A single device has no clock comparison to pass, so any state shown from an earlier pair is
    // cleared.
    if (resolved)
        host.pushClockGateState ("none");
    if (! success)
    {
        juce::var extra;
        auto* facts = newObject (extra);
        facts->setProperty ("input_name", inputName);
        facts->setProperty ("output_name", outputName);
        facts->setProperty ("token_len", token.length());
        facts->setProperty ("error", error);
        facts->setProperty ("already_a_sentence", devices.getOpenErrorIsSentence());
        // Tells a token that matched no device apart from a device that was found but did not
        // open.
        facts->setProperty ("opened_nothing", ! resolved);
        facts->setProperty ("vasq_refusal", selection.reportingVasqRefusal);
        host.sendDeviceStateTelemetry ("device_open", "open_failed", error, extra, false);
    }
    host.pushToPage ("onDeviceSelected", payload);
}

// The open's result ------------------------------------------------------------------------------

DeviceSelection::OpenedCounts DeviceSelection::noteOpenedCounts (juce::DynamicObject& result, juce::AudioIODevice& open,
                                                                 juce::AudioIODevice& recorder,
                                                                 const juce::String& inputName,
                                                                 const juce::String& outputName, juce::String& error)
{
    // Inputs are counted on the recording device, while outputs and the rate come from the open
    // device. For a single device both are the same object; for a running pair they are not.
    OpenedCounts counts { recorder.getInputChannelNames().size(), open.getOutputChannelNames().size(),
                          open.getCurrentSampleRate() };
    result.setProperty ("outputChannels", counts.outputs);
    result.setProperty ("inputChannels", counts.inputs);
    result.setProperty ("sampleRate", pageRate (counts.rate));
    wizardState.deviceSelection.inputChannelCount = counts.inputs;
    wizardState.deviceSelection.outputChannelCount = counts.outputs;
    // An earlier error is kept and the channel check skipped, so the first cause is the one
    // reported.
    if (error.isEmpty())
        error = checkOpenedChannels (counts.inputs, counts.outputs, inputName, outputName);
    return counts;
}

juce::String DeviceSelection::checkOpenedChannels (int inputCount, int outputCount, const juce::String& inputName,
                                                   const juce::String& outputName)
{
    if (inputCount != 0 && outputCount != 0)
        return {};
    // If both counts are 0, the input is blamed. With 0 in and 2 out the message names the input
    // device, with 2 in and 0 out the output device.
    const bool inputSide = inputCount == 0;
    const juce::String side = inputSide ? "input" : "output";
    host.log (Log::warning, "WebWizard: device open reported success but came up with " + juce::String (inputCount) + " in / "
                           + juce::String (outputCount) + juce::String::fromUTF8 (" out \xe2\x80\x94 treating it as a failure of the ")
                           + side + " side");
    // An open without channels is unusable, so the device is closed and the record's counts set
    // back to 0. The returned text turns the reported success into a failure for the caller.
    devices.closeDeviceKeepReservation();
    wizardState.deviceSelection.inputChannelCount = 0;
    wizardState.deviceSelection.outputChannelCount = 0;
    return "The " + side + " device \"" + (inputSide ? inputName : outputName) + "\" opened with no audio channels.";
}

void DeviceSelection::resetSpeakersOnDeviceChange (const juce::String& deviceKey)
{
    // Opening the same device again keeps the speaker setup, since its channels have not changed
    // owner.
    if (deviceKey == selection.lastOpenedDeviceKey)
        return;
    const auto& table = wizardState.speakerTable;
    const bool anyEnabled = std::find (table.enabled.begin(), table.enabled.end(), true) != table.enabled.end();
    // Nothing is cleared on the first open, when no key is stored yet, nor while a resume or fork
    // is active, nor when there are no enabled speakers and no groups.
    if (selection.lastOpenedDeviceKey.isNotEmpty() && ! host.resumeOrForkActive()
        && (anyEnabled || ! wizardState.speakerGroups.empty()))
    {
        host.resetSpeakerGroups();
        host.log (Log::info, juce::String::fromUTF8 ("WebWizard: device changed \xe2\x80\x94 cleared speaker configuration and groups"));
    }
    // The key is stored even when nothing was cleared, so the next selection is compared with this
    // device.
    selection.lastOpenedDeviceKey = deviceKey;
    // Only the part before the first separator is kept: "K|A|B" gives "K", and "|A" gives an empty
    // string. acceptReboundOpen puts this part in front of its own key.
    wizardState.deviceSelection.deviceKeyIdentifier = deviceKey.upToFirstOccurrenceOf ("|", false, false);
}

void DeviceSelection::storeDeviceInfoInState (bool deviceOpen)
{
    // With deviceOpen false both sides are empty, which clears every identity field instead of
    // keeping old values.
    const auto input = deviceOpen ? currentEndpoint (devices, true) : CurrentEndpoint {};
    const auto output = deviceOpen ? currentEndpoint (devices, false) : CurrentEndpoint {};
    auto& record = wizardState.deviceSelection;
    record.inputUidDigest = input.uidDigest;
    record.outputUidDigest = output.uidDigest;
    record.inputUid = input.uid;
    record.outputUid = output.uid;
    // The output's type name is preferred, and the input's is used only when no output device is
    // open.
    record.deviceTypeName = output.deviceTypeName.isNotEmpty() ? output.deviceTypeName : input.deviceTypeName;
}

void DeviceSelection::pushMicChannels()
{
    juce::var channels;
    // Without a recording device the page still gets the message, with a void list, and can drop
    // channels it showed before.
    if (auto* recorder = recordingDevice (devices))
    {
        const auto names = recorder->getInputChannelNames();
        for (int index = 0; index < names.size(); ++index)
        {
            juce::var entry;
            auto* object = newObject (entry);
            object->setProperty ("index", index);
            object->setProperty ("name", names[index]);
            append (channels, entry);
        }
    }
    host.pushToPage ("onMicChannels", channels);
}

void DeviceSelection::nativeRelatchChannelCounts (const juce::Array<juce::var>&, Completion completion)
{
    relatchChannelCountsFromDevice();
    juce::var result;
    auto* object = newObject (result);
    object->setProperty ("inputChannels", wizardState.deviceSelection.inputChannelCount);
    object->setProperty ("outputChannels", wizardState.deviceSelection.outputChannelCount);
    // The microphone list is sent again only in a resume or fork; otherwise only the counts are
    // returned.
    if (host.resumeOrForkActive())
        pushMicChannels();
    completion (result);
}

// Brings the stored channel counts in line with the device that is open now, without opening or
// closing anything.
void DeviceSelection::relatchChannelCountsFromDevice()
{
    auto* output = devices.getJuceDeviceManager().getCurrentAudioDevice();
    auto* input = devices.isPairRunning() ? devices.getPairInputDevice() : output;
    // If either side is not open, the stored counts stay, because a missing device says nothing
    // about the selected one.
    if (input == nullptr || output == nullptr)
        return;
    auto& record = wizardState.deviceSelection;
    const int inputs = input->getInputChannelNames().size();
    const int outputs = output->getOutputChannelNames().size();
    if (inputs == record.inputChannelCount && outputs == record.outputChannelCount)
        return;
    host.log (Log::info, "WebWizard: Re-latched channel counts from open device (in " + juce::String (record.inputChannelCount)
                        + "->" + juce::String (inputs) + ", out " + juce::String (record.outputChannelCount) + "->"
                        + juce::String (outputs) + ")");
    record.inputChannelCount = inputs;
    record.outputChannelCount = outputs;
}


// Split selection ---------------------------------------------------------------------------------

void DeviceSelection::nativeSelectSplitDevices (const juce::Array<juce::var>& args, Completion completion)
{
    const auto inputToken = args.size() > 0 && ! args[0].isVoid() ? args[0].toString() : juce::String();
    const auto outputToken = args.size() > 1 && ! args[1].isVoid() ? args[1].toString() : juce::String();
    // Only numeric arguments are read as a rate; a string or a missing value becomes 0 and so asks
    // for no particular rate.
    const double rate = args.size() > 2 && (args[2].isDouble() || args[2].isInt() || args[2].isInt64()) ? (double) args[2] : 0.0;
    // A call without an output token only checks the input and opens nothing, so it must not
    // cancel a pending reopening of the pair.
    if (outputToken.isNotEmpty())
    {
        // A re-entry posted before this request never runs.
        pairReopenChain.moveOn();
    }
    selectSplitDevices (inputToken, outputToken, rate);
    completion (juce::var());
}

void DeviceSelection::nativeReleaseSplitDeviceHolds (const juce::Array<juce::var>&, Completion completion)
{
    completion (juce::var());
}

juce::String DeviceSelection::splitSideNotConnectedText (bool isInput) const
{
    // The side is named by its role alone, because a token that did not resolve has no device name
    // to show.
    return deviceNotConnectedText (capitalizeFirst (deviceRoleText (isInput, {})));
}

void DeviceSelection::pushSplitInputValidated (bool success, const juce::String& error, const juce::String& inputToken,
                                               const juce::String& inputName)
{
    // The raw object passes into a var in the last line, which then owns it. A return added in
    // between would leak it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("success", success);
    object->setProperty ("error", error);
    if (selection.reportingVasqRefusal && ! success)
        object->setProperty ("vasqRefusal", true);
    object->setProperty ("inputToken", inputToken);
    object->setProperty ("inputName", inputName);
    host.pushToPage ("onSplitInputValidated", juce::var (object));
}

std::pair<juce::String, juce::String> DeviceSelection::resolveSplitNames (const juce::String& inputToken,
                                                                          const juce::String& outputToken)
{
    const auto inputName = resolveDeviceToken (inputToken, 1).inputName;
    const auto outputName = resolveDeviceToken (outputToken, 2).outputName;
    auto& record = wizardState.deviceSelection;
    // The record is rewritten only when both sides resolve and a name has changed since the
    // request. The split flags are left as selectSplitDevices set them.
    if (inputName.isNotEmpty() && outputName.isNotEmpty()
        && (inputName != record.inputDeviceName || outputName != record.outputDeviceName))
    {
        record.inputDeviceName = inputName;
        record.outputDeviceName = outputName;
        record.deviceName = inputName + " + " + outputName;
    }
    return { inputName, outputName };
}

// Serves two steps of the page: with only an input token it checks that the input exists and
// reports that; with both tokens it records the pair and opens it through the gate.
void DeviceSelection::selectSplitDevices (const juce::String& inputToken, const juce::String& outputToken,
                                          double requestedHz)
{
    if (inputToken.isEmpty())
    {
        host.log (Log::warning, juce::String::fromUTF8 ("WebWizard: selectSplitDevices called with no input token \xe2\x80\x94 ignoring"));
        pushSplitInputValidated (false, "No input device was given.", inputToken, {});
        return;
    }
    if (outputToken.isEmpty())
    {
        const auto inputName = resolveDeviceToken (inputToken, 1).inputName;
        if (inputName.isNotEmpty())
            pushSplitInputValidated (true, {}, inputToken, inputName);
        else
            pushSplitInputValidated (false, splitSideNotConnectedText (true), inputToken, {});
        return;
    }

    const auto inputName = resolveDeviceToken (inputToken, 1).inputName;
    const auto outputName = resolveDeviceToken (outputToken, 2).outputName;
    if (inputName.isEmpty() || outputName.isEmpty())
    {
        // Neither the record nor the gate is touched when a side is missing. If both are missing,
        // the error speaks of the input.
        reportSplitSelection (inputToken, outputToken, inputName, outputName, {}, false,
                              splitSideNotConnectedText (inputName.isEmpty()));
        return;
    }

    auto& record = wizardState.deviceSelection;
    record.micGainDb = std::numeric_limits<double>::quiet_NaN();
    record.micName.clear();
    // Equal names are taken as one physical device, which then needs no clock comparison between
    // its sides.
    const bool sameHardware = inputName == outputName;
    record.deviceName = inputName + " + " + outputName;
    record.inputDeviceName = inputName;
    record.outputDeviceName = outputName;
    record.split = true;
    record.splitSameHardware = sameHardware;
    record.aggregate = false;
    devices.splitSharesOneDevice = sameHardware;
    if (sameHardware)
    {
        const auto identifier = devices.endpointIdentity().deviceIdentifierByName (
            inputName, true, Platform::Audio::preferredDeviceTypeName());
        // One device used for both sides can still be an aggregate, and then brings its own drift
        // mitigations back; for two separate devices the flag stays false.
        record.aggregate = isAggregateDevice (inputName, identifier);
        host.log (Log::info, juce::String::fromUTF8 ("WebWizard: Split endpoints share one hardware device \xe2\x80\x94 clock-drift mitigations disabled"));
    }

    const double openRate = openRateFor (requestedHz);
    // Uses the rate after the session and table checks, whereas the remembered request below keeps
    // the rate exactly as asked for.
    host.setClockGateWantedRate (openRate);
    // The rates already tried are dropped only when this call returns true; otherwise they stay,
    // so that the reopening chain does not start over.
    if (timing.rememberPairRequest (inputToken, outputToken, requestedHz))
        pairReopenChain.forgetRates();

    juce::WeakReference<DeviceSelection> weak (this);
    host.beginSelectionGate (
        [weak, inputToken, outputToken, sameHardware, openRate] {
            auto* selector = weak.get();
            if (selector == nullptr)
                return;
            // The names are resolved again because a device may have been unplugged or renamed
            // while the gate waited. sameHardware stays as it was decided before the gate.
            const auto [input, output] = selector->resolveSplitNames (inputToken, outputToken);
            juce::String error;
            if (input.isNotEmpty() && output.isNotEmpty())
                error = selector->devices.reinitialiseWithDevice (input, output, WizardAudioDeviceManager::TwoStreamPair,
                                                                    -1, -1, openRate, {}, false);
            else
                error = selector->splitSideNotConnectedText (input.isEmpty());
            selector->reportSplitSelection (inputToken, outputToken, input, output, {}, sameHardware, error);
        },
        [weak, inputToken, outputToken, sameHardware] (const juce::String& refusal) {
            auto* selector = weak.get();
            if (selector == nullptr)
                return;
            // A refusal also refreshes the recorded names, so the record and the report speak of
            // the same devices.
            const auto [input, output] = selector->resolveSplitNames (inputToken, outputToken);
            const bool before = std::exchange (selector->selection.reportingVasqRefusal, true);
            selector->reportSplitSelection (inputToken, outputToken, input, output, {}, sameHardware, refusal);
            selector->selection.reportingVasqRefusal = before;
        });
}

void DeviceSelection::reportSplitSelection (const juce::String& inputToken, const juce::String& outputToken,
                                            const juce::String& inputName, const juce::String& outputName,
                                            const juce::String& identifier, bool sameHardware, juce::String error)
{
    // An incomplete selection never reached an open, so device counts, stored identities and the
    // pair's failure facts are all left out of its report.
    const bool incomplete = inputName.isEmpty() || outputName.isEmpty();
    juce::var payload (new juce::DynamicObject());
    auto* object = payload.getDynamicObject();
    object->setProperty ("inputName", inputName);
    object->setProperty ("outputName", outputName);
    object->setProperty ("inputId", inputToken);
    object->setProperty ("outputId", outputToken);
    object->setProperty ("sameHardware", sameHardware);

    auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice();
    if (! incomplete && open != nullptr)
    {
        // Falls back to the open device when no pair is running, so that the input count still
        // comes from an existing device.
        auto* recorder = devices.isPairRunning() && devices.getPairInputDevice() != nullptr
                             ? devices.getPairInputDevice()
                             : open;
        const auto [inputs, outputs, rate] = noteOpenedCounts (*object, *open, *recorder, inputName, outputName, error);
        if (error.isEmpty())
        {
            double inputNominal = 0.0, outputNominal = 0.0;
            // Differences of up to 1 Hz are treated as equal; 44100 against 48000 is reported. The
            // mismatch is only a notice in the payload and does not turn the open into a failure.
            if (devices.getNominalSampleRates (inputNominal, outputNominal)
                && std::abs (inputNominal - outputNominal) > 1.0)
            {
                bool noCommonRate = false, ratesKnown = false;
                const auto common = host.commonSampleRates (noCommonRate, ratesKnown);
                object->setProperty ("rateMismatch", true);
                object->setProperty ("inputNominalRate", pageRate (inputNominal));
                object->setProperty ("outputNominalRate", pageRate (outputNominal));
                object->setProperty ("rateMismatchText",
                                     sampleRateMismatchText (common, noCommonRate, 0, inputNominal, outputNominal,
                                                             host.sessionRateHz(), 0.0, 0.0));
            }
            if (const auto blocked = blockedMicrophoneKind(); blocked.isNotEmpty())
            {
                object->setProperty ("micPermissionBlocked", true);
                object->setProperty ("micPermissionKind", blocked);
            }
            host.log (Log::info, "WebWizard: Split devices opened: " + inputName + " (in) + " + outputName
                                + juce::String::fromUTF8 (" (out) \xe2\x80\x94 ") + juce::String (inputs) + " in, "
                                + juce::String (outputs) + " out, " + juce::String (rate) + " Hz");
            // Both callers that open a pair pass an empty identifier, so the key reads
            // "|input|output", the same form acceptReboundOpen builds for a split selection.
            resetSpeakersOnDeviceChange (identifier + "|" + inputToken + "|" + outputToken);
        }
    }

    const auto& facts = devices.getPairOpenFailure();
    const bool pairTopology = devices.isPairTopologyActive();
    // A refusal by the gate already carries its final text, and an incomplete selection has its
    // own; only errors from a real open are examined and reworded here.
    if (error.isNotEmpty() && ! selection.reportingVasqRefusal && ! incomplete)
    {
        if (pairTopology && facts.failed && facts.rateMismatch)
        {
            // The failed rate is noted before the chain is asked for another one, so it is on
            // record when the next attempt is chosen.
            pairReopenChain.noteTriedRate (facts.failedRateHz);
            const double reopenHz = noteStandardRateAttempt (pairReopenChain, facts.inputRateHz, facts.outputRateHz,
                                                             host.sessionRateHz(), facts.failedRateHz);
            if (reopenHz > 0.0)
            {
                host.log (Log::info, "WebWizard: Select Output Device (23) / resume-fork gate (14/16): both devices came up at "
                                    + pageRateText (reopenHz) + " Hz, not the " + pageRateText (facts.failedRateHz)
                                    + " Hz asked for - reopening at " + pageRateText (reopenHz) + " Hz (strings round 2, C2)");
                host.postPairReentry (reopenHz);
                // Nothing is pushed to the page, because this attempt is not final; the reentry
                // posted above makes its own report.
                return;
            }
        }
        double switchRate = 0.0;
        // Replaces the technical error with the host's description, which may also offer a rate
        // that both devices can be switched to. The page gets the switch fields only for a rate
        // above 0.
        error = host.describePairOpenFailure (error, 0, &switchRate, nullptr);
        if (switchRate > 0.0)
        {
            object->setProperty ("switchRateHz", switchRate);
            object->setProperty ("switchLabel", "Switch both to " + formatKilohertz (switchRate));
        }
    }

    const bool success = error.isEmpty();
    // Once the pair is open, the rates that failed on the way no longer matter, and a later
    // failure must be free to try them again.
    if (success)
        pairReopenChain.forgetRates();
    else
        host.log (Log::error, "WebWizard: Split device selection failed: " + error);
    object->setProperty ("success", success);
    object->setProperty ("error", error);
    object->setProperty ("inputUid", success ? openEndpointUidDigest (devices, true) : juce::String());
    object->setProperty ("outputUid", success ? openEndpointUidDigest (devices, false) : juce::String());
    if (! incomplete)
        storeDeviceInfoInState (success);
    if (selection.reportingVasqRefusal && ! success)
        object->setProperty ("vasqRefusal", true);

    const bool pairRuns = pairTopology && devices.isPairRunning();
    if (success && pairRuns)
    {
        const auto verdict = devices.storedClockVerdictFor (devices.currentEpoch());
        // A running pair without a passing clock verdict for the current epoch goes to the clock
        // gate. The payload is handed over with it, and this method returns without pushing the
        // selection itself.
        if (! verdict.has_value() || ! verdict->pass)
        {
            host.runClockGateHolding (payload);
            return;
        }
    }
    // A running pair that already holds a passing verdict is the one complete case skipped here,
    // so its clock state is not reset to "none".
    if (! incomplete && (! success || ! pairRuns))
        host.pushClockGateState ("none");

    if (! success)
    {
        // The failure facts are kept by the device manager and may stem from an earlier open. They
        // count as belonging to this one only if a pair open was really tried and failed; the flag
        // is sent along so that the fields below can be read correctly.
        const bool recordIsThisOpen = facts.failed && ! incomplete && ! selection.reportingVasqRefusal && pairTopology;
        // A rate mismatch has its own phase. Without one, a failed rate of 0 means that no rate
        // was attempted, which gives "refused_before_open"; a failure at 48000 gives
        // "open_failed".
        const juce::String phase = ! recordIsThisOpen ? "open_failed"
                                   : facts.rateMismatch ? "no_common_rate"
                                   : facts.failedRateHz <= 0.0 ? "refused_before_open"
                                                               : "open_failed";
        auto* extra = new juce::DynamicObject();
        extra->setProperty ("side", sideWord (facts.side));
        extra->setProperty ("cause", causeWord (facts.cause));
        extra->setProperty ("held", facts.held);
        extra->setProperty ("rate_mismatch", facts.rateMismatch);
        extra->setProperty ("input_rate_hz", pageRate (facts.inputRateHz));
        extra->setProperty ("output_rate_hz", pageRate (facts.outputRateHz));
        extra->setProperty ("attempted_rate_hz", pageRate (facts.failedRateHz));
        extra->setProperty ("reason", facts.message);
        extra->setProperty ("input_name", inputName);
        extra->setProperty ("output_name", outputName);
        // For the tokens only the lengths are sent, since a token may be a device identifier.
        extra->setProperty ("input_token_len", inputToken.length());
        extra->setProperty ("output_token_len", outputToken.length());
        extra->setProperty ("record_is_this_open", recordIsThisOpen);
        extra->setProperty ("vasq_refusal", selection.reportingVasqRefusal);
        host.sendDeviceStateTelemetry ("device_pair", phase, error, juce::var (extra), true);
    }
    host.pushToPage ("onSplitDevicesSelected", payload);
}

// Moves the stored selection to new names without opening anything. An empty name leaves that side
// as it was.
void DeviceSelection::followSelection (const juce::String& inputName, const juce::String& outputName,
                                       const juce::String& reason, const juce::String& inputId,
                                       const juce::String& outputId)
{
    // A full copy is needed, because the log line and the name check compare with the old values
    // after the new ones have been set.
    const auto old = wizardState.deviceSelection;
    auto next = old;
    if (inputName.isNotEmpty())
        next.inputDeviceName = inputName;
    if (outputName.isNotEmpty())
        next.outputDeviceName = outputName;
    // A single device follows its output name. The joined name of a pair is rebuilt only if it
    // still has the standard form: "Mic + Desk" with the new output "Desk 2" becomes "Mic + Desk
    // 2", while a different name is kept.
    if (! old.split)
        next.deviceName = next.outputDeviceName;
    else if (old.deviceName == old.inputDeviceName + " + " + old.outputDeviceName)
        next.deviceName = next.inputDeviceName + " + " + next.outputDeviceName;

    host.log (Log::info, "WebWizard: " + reason + " - selection follows: in \"" + old.inputDeviceName + "\" -> \""
                        + next.inputDeviceName + "\", out \"" + old.outputDeviceName + "\" -> \"" + next.outputDeviceName
                        + "\"");
    // The record is replaced before the listeners are called, so they read the new selection.
    wizardState.deviceSelection = next;
    // The loop runs over a copy of the list, so a listener that adds or removes an entry does not
    // invalidate the iteration.
    for (auto* listener : std::vector<WizardState::Listener*> (wizardState.listeners))
        listener->selectionChanged();

    auto* object = new juce::DynamicObject();
    // A pair has no single token, so its id is empty. For one device the caller must have updated
    // the selected token before this point.
    object->setProperty ("id", next.split ? juce::String() : selection.selectedDeviceToken);
    object->setProperty ("name", next.deviceName);
    object->setProperty ("inputName", next.inputDeviceName);
    object->setProperty ("outputName", next.outputDeviceName);
    object->setProperty ("split", next.split);
    // The two ids are sent only when the endpoints have new keys, as after a rebound. After a mere
    // renaming they are absent, and the page can keep those it has.
    if (inputId.isNotEmpty() || outputId.isNotEmpty())
    {
        object->setProperty ("inputId", inputId);
        object->setProperty ("outputId", outputId);
    }
    host.pushToPage ("onSelectionFollowed", juce::var (object));
}
} // namespace RezovErizo::Wizard
