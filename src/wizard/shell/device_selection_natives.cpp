/*
 * Builds the page's device lists and carries a single-device selection from the page's token to an
 * open device. The token is resolved to names, the desktop host's gate is passed, the names are
 * resolved again and recorded, the device is opened, and the result is stored in the wizard state
 * and pushed to the page. Opened channel counts are checked on the way, so an open without
 * channels becomes a failure. wizardState.deviceSelection and the device manager are the shared
 * state; the selection has to be recorded before it is reported, because the report reads the
 * record.
 */
#include "wizard/shell/session_devices.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "platform/audio/microphone_permission_service.h"
#include "wizard/audio/devices/device_enumerator.h"
#include "wizard/audio/devices/device_properties.h"
#include "wizard/device_selection/device_identity_rules.h"
#include "wizard/device_selection/device_names.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/shell/open_device_reads.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/selection_texts.h"
#include "wizard/shell/wizard_pages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
// The page's device lists, the single-device selection, what an open leaves in the wizard
// state (channel counts, identities, microphone channels) and the seams of the desktop host's
// gate, the clock gate's state push and device-state telemetry. Message thread.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
using Log = WizardDebugLogger;

// Rates in Hz that openRateFor accepts from the page when the session has no rate of its own.
constexpr std::array<long, 6> standardRates { 44100, 48000, 88200, 96000, 176400, 192000 };

// The var in holder owns the new object by reference count; the returned pointer is valid only
// while holder or a copy of it still refers to the object.
juce::DynamicObject* newObject (juce::var& holder)
{
    holder = juce::var (new juce::DynamicObject());
    return holder.getDynamicObject();
}

juce::String rateText (double hz)
{
    // Whole rates are printed without decimals, so 48000.0 gives "48000" and 44100.5 keeps its
    // fraction. The isfinite test comes first, so an infinite value never reaches the integer
    // cast.
    return std::isfinite (hz) && hz == std::floor (hz) ? juce::String ((juce::int64) hz) : juce::String (hz);
}

void append (juce::var& list, const juce::var& entry)
{
    // The array is made on the first append. A list that received no entry therefore stays void
    // and reaches the page as such, not as an empty array.
    if (! list.isArray())
        list = juce::var (juce::Array<juce::var>());
    list.append (entry);
}

int entryCount (const juce::var& list) { return list.isArray() ? list.size() : 0; }

/** The page's id of a device: its UID, unless that is empty or holds "|" (the device key's separator). */
juce::String pageDeviceId (const juce::String& name, const juce::String& uid)
{
    // The name is a usable substitute because resolveDeviceToken tries a token as an identifier
    // first and then as a listed name. A "|" in the id would blur the key "identifier|token" that
    // resetSpeakersOnDeviceChange splits at the first "|".
    return uid.isEmpty() || uid.containsChar ('|') ? name : uid;
}

// Returns the first record with exactly this name, or null. The pointer leads into records, so it
// is valid only while that array lives unchanged.
const DeviceEnumerator::DeviceInfo* recordNamed (const juce::Array<DeviceEnumerator::DeviceInfo>& records,
                                                 const juce::String& name)
{
    for (const auto& record : records)
        if (record.name == name)
            return &record;
    return nullptr;
}

juce::Array<DeviceEnumerator::DeviceInfo> enumeratorRecords (WizardDebugLogger* logger)
{
    auto enumerator = DeviceEnumerator::createForPlatform (logger);
    // Without an enumerator the result is empty; the lists are still built, with -1 for each
    // channel count.
    return enumerator != nullptr ? enumerator->enumerateDevices() : juce::Array<DeviceEnumerator::DeviceInfo>();
}

/** One side of what is open: the device type's name, the endpoint's UID and its digest, the device name. */
struct CurrentEndpoint
{
    juce::String deviceTypeName, uid, uidDigest, name;
};

CurrentEndpoint currentEndpoint (WizardAudioDeviceManager& devices, bool isInput)
{
    auto* current = devices.getJuceDeviceManager().getCurrentAudioDevice();
    // In a pair the manager's current device is the output side, so the input has to be fetched
    // separately. With a single device both sides are the current one.
    auto* device = isInput && devices.isPairTopologyActive() ? devices.getPairInputDevice() : current;
    // With nothing open all four fields are empty, the digest included, so callers can tell this
    // from a device by the empty strings.
    if (device == nullptr)
        return {};
    const auto uid = devices.openDeviceIdentifier (*device, isInput);
    return { devices.currentDeviceTypeName(), uid, sha256HexOfUtf8 (uid), device->getName() };
}

/** The device that records: the pair's input device while the pair runs, else the open device. */
juce::AudioIODevice* recordingDevice (WizardAudioDeviceManager& devices)
{
    // A pair that is not running gives null instead of the current device, which is the pair's
    // output side and does not record.
    if (devices.isPairTopologyActive())
        return devices.isPairRunning() ? devices.getPairInputDevice() : nullptr;
    return devices.getJuceDeviceManager().getCurrentAudioDevice();
}

bool containsIgnoringCase (const juce::String& text, const juce::String& part)
{
    // An empty part counts as not contained; otherwise a missing device name would seem to be
    // mentioned in every error text.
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
        // With inputs A, B, B and mustAlsoList B, C only one B is kept: A is not in the second
        // list and the repeated B is already taken.
        if (taken.contains (name) || (mustAlsoList != nullptr && ! mustAlsoList->contains (name)))
            continue;
        const auto uid = type.getDeviceIdentifier (name, identifierSide);
        // The virtual test needs the identifier as well as the name, so the identifier is fetched
        // before the device can be turned down.
        if (isVirtualDevice (name, uid))
            continue;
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
        const auto* record = recordNamed (records, name);
        juce::var entry;
        // -1 says that the enumerator has no record under this name, which differs from 0, a side
        // known to have no channels.
        newDeviceEntry (entry, name, uid, type.getTypeName())
            ->setProperty ("channels", record == nullptr ? -1 : (isInput ? record->inputChannels : record->outputChannels));
        append (list, entry);
    }
    return list;
}
} // namespace

// NaN and infinity have no JSON number, so the page gets 0.0 for a rate that is not known.
double pageRate (double hz) { return std::isfinite (hz) ? hz : 0.0; }

juce::String openEndpointUidDigest (WizardAudioDeviceManager& devices, bool isInput)
{
    return currentEndpoint (devices, isInput).uidDigest;
}

// Gives a word only for the two states that block recording, restricted and denied. Any other
// status, such as a permission not yet asked for, gives an empty string, which callers read as not
// blocked.
juce::String blockedMicrophoneKind()
{
    namespace Status = Platform::Audio::MicrophoneStatus;
    const auto status = Platform::Audio::microphonePermissionService()->authorizationStatus();
    if (status == Status::restricted)
        return "restricted";
    if (status == Status::denied)
        return "denied";
    return {};
}

juce::String selectedDeviceNotConnectedText (const WizardState& state, bool isInput)
{
    // A split selection is named by the role and name of the side asked for; a single one by its
    // one name, or just "the device" when none is recorded. isInput has no effect in the single
    // case.
    const auto& record = state.deviceSelection;
    juce::String subject;
    if (record.split)
        subject = deviceRoleText (isInput, isInput ? record.inputDeviceName : record.outputDeviceName);
    else
        subject = record.deviceName.isNotEmpty() ? "the device (" + record.deviceName + ")" : juce::String ("the device");
    return deviceNotConnectedText (capitalizeFirst (subject));
}

// Lists ------------------------------------------------------------------------------------------

void WebWizardController::nativeRefreshDevices (const juce::Array<juce::var>&, Completion completion)
{
    // The completion carries no data; the list travels in the event that the handler pushes, or
    // later if the refresh is deferred.
    handleRefreshDevices();
    completion (juce::var());
}

void WebWizardController::nativeRefreshSplitDevices (const juce::Array<juce::var>&, Completion completion)
{
    handleRefreshSplitDevices();
    completion (juce::var());
}

// Queues the refresh and returns true when it has to wait, in which case the caller must return at
// once. It waits only on the previous measurements and resume or fork pages, after the flow was
// entered and while the hold is pending. When the queued action runs, the refresh makes this test
// again.
bool WebWizardController::deferRefreshWhileHoldPending (void (WebWizardController::*refresh)())
{
    if ((getCurrentPage() != Pages::previousMeasurements && getCurrentPage() != Pages::resumeFork) || ! device.vasqFlowEntered
        || sessionParts.handshakeSession().holdState != VasqHandshakeSession::HoldState::pending)
        return false;
    // The queued action may outlive the controller, so it holds a weak reference and does nothing
    // once the controller is gone.
    juce::WeakReference<WebWizardController> weak (this);
    device.deferredActions.push_back ([weak, refresh] {
        if (auto* controller = weak.get())
            (controller->*refresh)();
    });
    return true;
}

Platform::Audio::IdentifiedDeviceType* WebWizardController::preferredDeviceType()
{
    const auto wanted = Platform::Audio::preferredDeviceTypeName();
    // The cast gives null when the type of that name offers no identifiers, so callers treat such
    // a type like a missing one.
    for (auto* type : deviceManager.getJuceDeviceManager().getAvailableDeviceTypes())
        if (type->getTypeName() == wanted)
            return dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (type);
    return nullptr;
}

void WebWizardController::handleRefreshDevices()
{
    if (deferRefreshWhileHoldPending (&WebWizardController::handleRefreshDevices))
        return;
    auto* type = preferredDeviceType();
    if (type == nullptr)
    {
        log (Log::warning, juce::String::fromUTF8 ("WebWizard: CoreAudio device type not found \xe2\x80\x94 cannot enumerate (expected on macOS)"));
        // The page still gets its event, with a void list, so a refresh is answered even without a
        // device type.
        pushDevicesLoaded (juce::var());
        return;
    }
    // The JUCE device type must scan before its names are read; without this the lists could be
    // stale or unavailable.
    type->scanForDevices();
    const auto inputs = type->getDeviceNames (true);
    const auto outputs = type->getDeviceNames (false);
    const auto records = enumeratorRecords (logger);

    juce::var list;
    // The single-name list names a device by its output side.
    for (const auto& [name, uid] : usableDevices (*type, inputs, false, &outputs))
    {
        const auto* record = recordNamed (records, name);
        juce::var entry;
        auto* object = newDeviceEntry (entry, name, uid, type->getTypeName());
        object->setProperty ("inputChannels", record != nullptr ? record->inputChannels : -1);
        object->setProperty ("outputChannels", record != nullptr ? record->outputChannels : -1);
        append (list, entry);
    }
    log (Log::info, "WebWizard: CoreAudio devices usable with single name: " + juce::String (entryCount (list)));
    pushDevicesLoaded (list);
}

void WebWizardController::handleRefreshSplitDevices()
{
    if (deferRefreshWhileHoldPending (&WebWizardController::handleRefreshSplitDevices))
        return;
    // Both stay void when the type is missing or a side has no usable device; the event below is
    // sent in either case.
    juce::var inputs, outputs;
    if (auto* type = preferredDeviceType())
    {
        type->scanForDevices();
        const auto records = enumeratorRecords (logger);
        inputs = buildSplitDeviceList (*type, records, true);
        outputs = buildSplitDeviceList (*type, records, false);
    }
    else
    {
        log (Log::warning, juce::String::fromUTF8 ("WebWizard: CoreAudio device type not found \xe2\x80\x94 cannot enumerate split devices"));
    }
    log (Log::info, juce::String::fromUTF8 ("WebWizard: split device lists \xe2\x80\x94 ") + juce::String (entryCount (inputs))
                        + " inputs, " + juce::String (entryCount (outputs)) + " outputs");
    juce::var payload;
    auto* object = newObject (payload);
    object->setProperty ("inputs", inputs);
    object->setProperty ("outputs", outputs);
    pushToJS ("onSplitDevicesLoaded", payload);
}

void WebWizardController::pushDevicesLoaded (const juce::var& devices)
{
    // While a lost device is waiting to be told to the page, the list goes out inside the loss
    // event with its name and text. The pending name is not cleared here, so later refreshes
    // repeat the loss.
    if (selection.pendingLostDeviceName.isEmpty())
    {
        pushToJS ("onDevicesLoaded", devices);
        return;
    }
    juce::var payload;
    auto* object = newObject (payload);
    object->setProperty ("name", selection.pendingLostDeviceName);
    object->setProperty ("text", selection.pendingLostDeviceText);
    object->setProperty ("devices", devices);
    pushToJS ("onSelectedDeviceLost", payload);
}

// Tokens and rates -------------------------------------------------------------------------------

juce::String WebWizardController::listedDeviceName (const Platform::Audio::IdentifiedDeviceType* type,
                                                    const juce::String& name, int mode)
{
    if (type == nullptr)
        return {};
    // Mode 1 looks at inputs only, mode 2 at outputs only, and mode 0 accepts a name found on
    // either side.
    const bool listed = (mode != 2 && type->getDeviceNames (true).contains (name))
                        || (mode != 1 && type->getDeviceNames (false).contains (name));
    return listed ? name : juce::String();
}

// Turns the page's token into device names: as an identifier first, then as a listed name. Mode 0
// fills both names with the same device, mode 1 only the input and mode 2 only the output. A token
// that matches nothing leaves the names empty, which callers must test before opening.
WebWizardController::ResolvedToken WebWizardController::resolveDeviceToken (const juce::String& token, int mode)
{
    // The type the manager works with: its current one, else its first.
    Platform::Audio::IdentifiedDeviceType* type = nullptr;
    const auto& types = deviceManager.getJuceDeviceManager().getAvailableDeviceTypes();
    const auto current = deviceManager.currentDeviceTypeName();
    for (auto* candidate : types)
        if (candidate->getTypeName() == current)
            type = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (candidate);
    // Also reached when the current type was found but offers no identifiers, as the cast above
    // then left type null.
    if (type == nullptr && ! types.isEmpty())
        type = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (types.getFirst());

    ResolvedToken resolved;
    // Identifiers are looked up on the input side only for mode 1; modes 0 and 2 use the output
    // side, as the single-name list does for its ids.
    auto name = deviceNameForIdentifier (type, token, mode == 1);
    resolved.byIdentifier = name.isNotEmpty();
    if (name.isEmpty())
        name = listedDeviceName (type, token, mode);
    if (mode != 2)
        resolved.inputName = name;
    if (mode != 1)
        resolved.outputName = name;
    return resolved;
}

// The session's rate wins over the page's wish: with a session at 48000, a request for 96000 opens
// at 48000. Without a session rate 96000 is taken, while 22050 is not in standardRates and gives
// 0.0, meaning that no rate is requested.
double WebWizardController::openRateFor (double requestedHz) const
{
    if (const int sessionHz = effectiveSessionRate(); sessionHz > 0)
        return sessionHz;
    // Finiteness is tested before lround, whose result is unspecified for NaN and infinity. The
    // value is rounded only for the comparison and returned as it came.
    if (requestedHz > 0.0 && std::isfinite (requestedHz)
        && std::find (standardRates.begin(), standardRates.end(), std::lround (requestedHz)) != standardRates.end())
        return requestedHz;
    return 0.0;
}

// Selection --------------------------------------------------------------------------------------

void WebWizardController::nativeSelectDevice (const juce::Array<juce::var>& args, Completion completion)
{
    // Missing arguments become an empty token and rate 0.0; the empty token then takes the
    // ordinary failure path.
    const auto token = args.isEmpty() ? juce::String() : args[0].toString();
    const double rate = args.size() < 2 ? 0.0 : static_cast<double> (args[1]);
    handleSelectDevice (token, rate);
    completion (juce::var());
}

// Resolves the token, passes the desktop host's gate and then opens and reports the device. The
// outcome reaches the page through reportDeviceSelection, possibly after this call has returned,
// because the gate may answer later.
void WebWizardController::handleSelectDevice (const juce::String& token, double rateHz)
{
    const auto names = resolveDeviceToken (token, 0);
    // A token without a device skips the gate, as there is nothing to open. openDeviceForSelection
    // then only words the error, and the recorded selection and microphone data stay as they were.
    if (names.inputName.isEmpty() || names.outputName.isEmpty())
    {
        const auto error = openDeviceForSelection (names.inputName, names.outputName, names.identifier, 0.0);
        reportDeviceSelection (token, names.inputName, names.outputName, names.identifier, error);
        return;
    }

    // Gain and name belong to the microphone chosen before. NaN marks the gain as unset, since 0
    // dB is a real value.
    wizardState.deviceSelection.micGainDb = std::numeric_limits<double>::quiet_NaN();
    wizardState.deviceSelection.micName.clear();
    const double openRate = openRateFor (rateHz);
    juce::WeakReference<WebWizardController> weak (this);

    // Both steps resolve the token again: the device may have gone while the gate waited.
    const auto recordIfResolved = [token] (WebWizardController& controller) {
        const auto now = controller.resolveDeviceToken (token, 0);
        // The selection is recorded even if the gate refuses or the open fails later, so the
        // wizard remembers what was chosen. If the device has gone in the meantime, the earlier
        // record stays.
        if (now.inputName.isNotEmpty() && now.outputName.isNotEmpty())
        {
            controller.selection.selectedDeviceToken = token;
            controller.recordDeviceSelection (now.inputName, now.outputName);
        }
        return now;
    };
    beginVasqGate (
        VasqGateSurface::deviceSelection,
        [weak, token, openRate, recordIfResolved] {
            auto* controller = weak.get();
            // The gate may answer after the controller is gone; both callbacks then end without
            // effect.
            if (controller == nullptr)
                return;
            const auto now = recordIfResolved (*controller);
            const auto error = controller->openDeviceForSelection (now.inputName, now.outputName, now.identifier, openRate);
            controller->reportDeviceSelection (token, now.inputName, now.outputName, now.identifier, error);
        },
        [weak, token, recordIfResolved] (const juce::String& message) {
            auto* controller = weak.get();
            if (controller == nullptr)
                return;
            const auto now = recordIfResolved (*controller);
            // The flag makes reportDeviceSelection mark this failure as a refusal. The former
            // value is put back afterwards, so that a later ordinary failure is not marked.
            const bool before = std::exchange (controller->selection.reportingVasqRefusal, true);
            controller->reportDeviceSelection (token, now.inputName, now.outputName, now.identifier, message);
            controller->selection.reportingVasqRefusal = before;
        });
}

juce::String WebWizardController::openDeviceForSelection (const juce::String& inputName, const juce::String& outputName,
                                                          const juce::String& identifier, double rateHz)
{
    const auto subjectName = outputName.isNotEmpty() ? outputName : inputName;
    // Stays in place when either name is empty, so nothing is opened and the text below is built
    // from this error.
    juce::String error = "no such device";
    if (inputName.isNotEmpty() && outputName.isNotEmpty())
    {
        error = deviceManager.reinitialiseWithDevice (inputName, outputName, WizardAudioDeviceManager::SingleDevice, -1, -1,
                                                      rateHz, identifier, false);
        if (error.isEmpty())
            return {};
    }

    const auto subject = deviceSubjectText (true, false, subjectName);
    static const juce::StringArray goneWords { "no device", "not connected", "no such device", "not found",
                                               "no hardware", "unplugged", "not present" };
    const auto lower = error.toLowerCase();
    const bool saysGone = std::any_of (goneWords.begin(), goneWords.end(), [&] (const juce::String& w) { return lower.contains (w); });
    // A message that says the device is gone but names neither side is replaced by the
    // not-connected text. "No such device" is replaced; "Desk not found" for a device named Desk
    // goes on to the tests below.
    if (saysGone && ! containsIgnoringCase (error, inputName) && ! containsIgnoringCase (error, outputName))
        return deviceNotConnectedText (subject);
    // An error that the manager already phrased as a sentence is shown unchanged; other texts are
    // wrapped with the device's name.
    if (deviceManager.getOpenErrorIsSentence())
        return error;
    return deviceOpenFailedText (subject, error);
}

// Records a single-device selection, named by its output side. The split flags are cleared both
// here and in the device manager, so nothing from an earlier two-device selection remains.
void WebWizardController::recordDeviceSelection (const juce::String& inputName, const juce::String& outputName)
{
    auto& record = wizardState.deviceSelection;
    record.deviceName = outputName;
    record.inputDeviceName = inputName;
    record.outputDeviceName = outputName;
    record.split = false;
    record.splitSameHardware = false;
    deviceManager.splitSharesOneDevice = false;
    // The aggregate test needs the identifier too; it is looked up by the output name under the
    // preferred device type.
    const auto identifier = deviceManager.endpointIdentity().deviceIdentifierByName (
        outputName, false, Platform::Audio::preferredDeviceTypeName());
    record.aggregate = isAggregateDevice (outputName, identifier);
}

// Builds the page's answer to a selection, stores the result and sends telemetry for a failure.
// error is taken by value because noteOpenedCounts may turn a successful open into a failure here.
// record.aggregate and the split flags are read from the wizard state, so recordDeviceSelection
// has to run first.
void WebWizardController::reportDeviceSelection (const juce::String& token, const juce::String& inputName,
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
    // True where two clocks can be involved: a split over different hardware, or an aggregate
    // device. A split whose sides share one piece of hardware gives false.
    object->setProperty ("driftMitigations", (record.split && ! record.splitSameHardware) || record.aggregate);

    if (auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice())
    {
        // One device plays and records here, so it is passed as both. This also runs after a
        // failed open if some device is still open, and the page then gets that device's counts.
        const auto [inputs, outputs, rate] = noteOpenedCounts (*object, *open, *open, inputName, outputName, error);
        // Tested after the counts were noted, since an open without channels has set error by now.
        if (error.isEmpty())
        {
            log (Log::info, "WebWizard: Device opened: " + outputName + " (" + juce::String (inputs) + " in, "
                                + juce::String (outputs) + " out, " + rateText (rate) + " Hz)");
            if (const auto blocked = blockedMicrophoneKind(); blocked.isNotEmpty())
            {
                object->setProperty ("micPermissionBlocked", true);
                object->setProperty ("micPermissionKind", blocked);
            }
            resetSpeakersOnDeviceChange (identifier + "|" + token);
        }
    }
    if (error.isNotEmpty())
        log (Log::error, "WebWizard: Device selection failed: " + error);

    const bool success = error.isEmpty();
    // A token that named no device leaves the stored endpoints and the clock gate's state as they
    // were.
    const bool resolved = inputName.isNotEmpty() && outputName.isNotEmpty();
    object->setProperty ("success", success);
    object->setProperty ("error", error);
    object->setProperty ("uid", success ? currentEndpoint (deviceManager, false).uidDigest : juce::String());
    // With success false this blanks the stored endpoints, so no identity of an earlier device
    // remains beside the failed selection.
    if (resolved)
        storeDeviceInfoInState (success);
    if (selection.reportingVasqRefusal && ! success)
        object->setProperty ("vasqRefusal", true);
    if (resolved)
        pushClockGateState ("none");
    if (! success)
    {
        juce::var extra;
        auto* facts = newObject (extra);
        facts->setProperty ("input_name", inputName);
        facts->setProperty ("output_name", outputName);
        // The token's length is sent, not the token itself.
        facts->setProperty ("token_len", token.length());
        facts->setProperty ("error", error);
        facts->setProperty ("already_a_sentence", deviceManager.getOpenErrorIsSentence());
        facts->setProperty ("opened_nothing", ! resolved);
        facts->setProperty ("vasq_refusal", selection.reportingVasqRefusal);
        sendDeviceStateTelemetry ("device_open", "open_failed", error, extra, false);
    }
    // Pushed after the state and the gate have been updated, so a call that the page makes in
    // response finds the new values.
    pushToJS ("onDeviceSelected", payload);
}

// The open's result ------------------------------------------------------------------------------

WebWizardController::OpenedCounts WebWizardController::noteOpenedCounts (juce::DynamicObject& result, juce::AudioIODevice& open,
                                                                         juce::AudioIODevice& recorder,
                                                                         const juce::String& inputName,
                                                                         const juce::String& outputName, juce::String& error)
{
    // Counts and rate are copied out first, because checkOpenedChannels may close the device; open
    // and recorder must not be used after that call.
    OpenedCounts counts { recorder.getInputChannelNames().size(), open.getOutputChannelNames().size(),
                          open.getCurrentSampleRate() };
    result.setProperty ("outputChannels", counts.outputs);
    result.setProperty ("inputChannels", counts.inputs);
    result.setProperty ("sampleRate", pageRate (counts.rate));
    wizardState.deviceSelection.inputChannelCount = counts.inputs;
    wizardState.deviceSelection.outputChannelCount = counts.outputs;
    // An open that already failed keeps its own error and is not checked again.
    if (error.isEmpty())
        error = checkOpenedChannels (counts.inputs, counts.outputs, inputName, outputName);
    return counts;
}

// Treats an open that lacks channels on one side as failed, closes the device and returns the
// sentence for the page. With 0 in and 2 out the input device is named; if both counts are 0 the
// input is named as well. An empty result means that both sides have channels.
juce::String WebWizardController::checkOpenedChannels (int inputCount, int outputCount, const juce::String& inputName,
                                                       const juce::String& outputName)
{
    if (inputCount != 0 && outputCount != 0)
        return {};
    const bool inputSide = inputCount == 0;
    const juce::String side = inputSide ? "input" : "output";
    log (Log::warning, "WebWizard: device open reported success but came up with " + juce::String (inputCount) + " in / "
                           + juce::String (outputCount) + juce::String::fromUTF8 (" out \xe2\x80\x94 treating it as a failure of the ")
                           + side + " side");
    deviceManager.closeDeviceKeepReservation();
    // The caller has just stored the counts of the device that is now closed, so they are set back
    // to zero.
    wizardState.deviceSelection.inputChannelCount = 0;
    wizardState.deviceSelection.outputChannelCount = 0;
    return "The " + side + " device \"" + (inputSide ? inputName : outputName) + "\" opened with no audio channels.";
}

// Clears the speaker setup when a different device has been opened. The key is "identifier|token",
// and opening the same key again changes nothing.
void WebWizardController::resetSpeakersOnDeviceChange (const juce::String& deviceKey)
{
    if (deviceKey == selection.lastOpenedDeviceKey)
        return;
    const auto& table = wizardState.speakerTable;
    const bool anyEnabled = std::find (table.enabled.begin(), table.enabled.end(), true) != table.enabled.end();
    // The first device opened has no earlier key and clears nothing. A resume or fork keeps its
    // speakers, and the reset is skipped when no speaker is enabled and no group exists.
    if (selection.lastOpenedDeviceKey.isNotEmpty() && resumeFlow->context().mode.isEmpty()
        && (anyEnabled || ! wizardState.speakerGroups.empty()))
    {
        resetSpeakerGroups();
        log (Log::info, juce::String::fromUTF8 ("WebWizard: device changed \xe2\x80\x94 cleared speaker configuration and groups"));
    }
    // Stored even when nothing was cleared, so the next open is compared with this device. For a
    // key "abc|Desk" the identifier kept is "abc".
    selection.lastOpenedDeviceKey = deviceKey;
    wizardState.deviceSelection.deviceKeyIdentifier = deviceKey.upToFirstOccurrenceOf ("|", false, false);
}

// Stores the UIDs and digests of both sides as they are open now, or blanks all of them when
// deviceOpen is false. It must run while the device is open, since the values are read from it.
void WebWizardController::storeDeviceInfoInState (bool deviceOpen)
{
    const auto input = deviceOpen ? currentEndpoint (deviceManager, true) : CurrentEndpoint {};
    const auto output = deviceOpen ? currentEndpoint (deviceManager, false) : CurrentEndpoint {};
    auto& record = wizardState.deviceSelection;
    record.inputUidDigest = input.uidDigest;
    record.outputUidDigest = output.uidDigest;
    record.inputUid = input.uid;
    record.outputUid = output.uid;
    // The output side's type name is preferred; the input's is used only when the output gave
    // none.
    record.deviceTypeName = output.deviceTypeName.isNotEmpty() ? output.deviceTypeName : input.deviceTypeName;
}

// Sends the channel names of the recording device, with each index being the position in that
// device's list. Without a recording device the page gets a void list.
void WebWizardController::pushMicChannels()
{
    juce::var channels;
    if (auto* recorder = recordingDevice (deviceManager))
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
    pushToJS ("onMicChannels", channels);
}

void WebWizardController::nativeRelatchChannelCounts (const juce::Array<juce::var>&, Completion completion)
{
    relatchChannelCountsFromDevice();
    juce::var result;
    auto* object = newObject (result);
    object->setProperty ("inputChannels", wizardState.deviceSelection.inputChannelCount);
    object->setProperty ("outputChannels", wizardState.deviceSelection.outputChannelCount);
    // In a resume or fork the page also gets the microphone channels, sent before the completion
    // returns the counts.
    if (resumeFlow->context().mode.isNotEmpty())
        pushMicChannels();
    completion (result);
}

// Brings the stored channel counts in line with the open device. If either side is missing, the
// old counts stay.
void WebWizardController::relatchChannelCountsFromDevice()
{
    auto* output = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    auto* input = deviceManager.isPairRunning() ? deviceManager.getPairInputDevice() : output;
    if (input == nullptr || output == nullptr)
        return;
    auto& record = wizardState.deviceSelection;
    const int inputs = input->getInputChannelNames().size();
    const int outputs = output->getOutputChannelNames().size();
    // Returning here keeps repeated calls from writing a log line when nothing has changed.
    if (inputs == record.inputChannelCount && outputs == record.outputChannelCount)
        return;
    log (Log::info, "WebWizard: Re-latched channel counts from open device (in " + juce::String (record.inputChannelCount)
                        + "->" + juce::String (inputs) + ", out " + juce::String (record.outputChannelCount) + "->"
                        + juce::String (outputs) + ")");
    record.inputChannelCount = inputs;
    record.outputChannelCount = outputs;
}

} // namespace RezovErizo::Wizard
