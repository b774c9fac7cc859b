/*
 * Judges settings rows against the outputs and platform around them. The problem functions look at
 * one row in its list and return a text, empty when the row is usable. resolveSourceRow goes
 * further: it sets the role, turns away what can't be judged, and hands the row to one resolver
 * per platform, which records the concrete kind and device, or what stands in the way, through the
 * setters of RowResolution. The Windows and Linux resolvers depend on the first output, which
 * outputKind reduces to a class. Which drivers exist comes from findDriverInfo and
 * driverSupportedOn.
 */
#include "desktop/settings/row_rules.h"

namespace velko::vasq
{
namespace
{
using Side = DriverInfo::Side;
using Role = DriverInfo::Role;
using State = RowResolution::State;

const char* const noResamplingHelp = "Vasq adds no resampling: the insert runs on the output device.";
const char* const insertMismatch = "This insert setting does not match the output. Choose the output again.";
const char* const chooseOutputFirst = "Choose an output device first.";
const char* const chooseDevice = "Choose a device.";
const char* const asioOwnInputsHelp = "The ASIO interface's own inputs: one clock, no resampling.";
const char* const windowsInputHelp =
    "A Windows input: resampled to the output's clock unless it is part of the same device.";
const char* const chooseAsioAsOutput = "To use its inputs, choose this ASIO device as the output.";

// The list has to agree with outputKind, whose last return takes whatever is left for ALSA: a
// driver added here without a branch there would be classed as an ALSA output.
bool isOutputDriver (const juce::String& driver)
{
    return driver == "wasapi" || driver == "asio" || driver == "coreAudio" || driver == "pipewire" || driver == "alsa";
}

// Both "auto" and an unknown driver give Role::any, so the role alone can't tell them apart;
// inputRowProblem and resolveSourceRow also look the driver up before they rely on it.
Role sourceRole (const juce::String& driver)
{
    if (driver == "auto")
        return Role::any;
    const auto* d = findDriverInfo (driver, Side::source);
    return d != nullptr ? d->role : Role::any;
}

// An empty string means either no output or an output without a chosen device; callers ask
// outputKind when the difference matters.
juce::String firstOutputDevice (const RowDeviceContext& context)
{
    return context.outputs.empty() ? juce::String() : context.outputs.front().deviceId;
}

/** The rules of the host's device layer: macOS's, and on the platform this program runs on
    those of the macOS kinds it runs there ("macTap", "coreAudio"). */
void resolveOnMac (const RowView& row, RowResolution& r)
{
    // The system source needs no device, so it comes before the device check, which would
    // otherwise leave such a row incomplete.
    if (r.role == Role::system)
        r.markResolved ("macTap", {}, "The system mix through a PulseAudio or PipeWire virtual sink.");
    else if (row.deviceId.isNotEmpty())
        r.markResolved ("coreAudio", row.deviceId, "An audio input, resampled to the output's clock.");
    else
        r.markIncomplete (chooseDevice);
}

void resolveOnLinux (const RowView& row, const RowDeviceContext& context, RowResolution& r)
{
    const auto out = outputKind (context);
    // An "auto" row follows the output: "pipewireSource" beside a PipeWire output, "alsa" beside
    // any other. With an ALSA output and the device "card1" it passes both kind checks below and
    // resolves to "alsa" on "card1". A system row doesn't use this value, as its branch looks at
    // the output alone.
    const auto kind = r.isAuto ? juce::String (out == OutputKind::pipewire ? "pipewireSource" : "alsa") : row.driver;
    if (out == OutputKind::none)
        r.markIncomplete (chooseOutputFirst);
    else if (r.role == Role::system)
    {
        if (out == OutputKind::pipewire)
            r.markResolved ("pipewireSystem", {}, "Vasq's PipeWire virtual output, on PipeWire's graph clock.");
        else
            r.markInvalid ("System audio needs the PipeWire output.");
    }
    else if (kind == "pipewireSource" && out != OutputKind::pipewire)
        r.markInvalid ("A PipeWire source needs the PipeWire output.");
    else if (kind == "alsa" && out != OutputKind::alsa)
        r.markInvalid ("An ALSA input needs an ALSA output.");
    else if (row.deviceId.isEmpty())
        r.markIncomplete (chooseDevice);
    else
        r.markResolved (kind, row.deviceId,
                        kind == "alsa" ? "An ALSA input: on the output's card it shares its clock; on another card it is resampled."
                                       : "A PipeWire source, on PipeWire's graph clock.");
}

/** The row is one of the device layer's kinds, or "auto" with the device layer's output. */
bool runsOnDeviceLayer (const RowView& row, const RowDeviceContext& context)
{
    return row.driver == "macTap" || row.driver == "coreAudio" || (row.driver == "auto" && outputKind (context) == OutputKind::coreAudio);
}

/** The APO insert on Windows: the output's kind and device decide where it runs. */
void resolveInsertOnWindows (const RowView& row, const RowDeviceContext& context, RowResolution& r)
{
    const auto out = outputKind (context);
    const auto outDevice = firstOutputDevice (context);
    // The flag is compared with the output just for a row that carries one. An "auto" row, or an
    // insert row without the flag, goes straight to the switch.
    if (row.driver == "apoInsert" && row.usesOutputDeviceGiven)
    {
        if (out == OutputKind::none || out == OutputKind::coreAudio || out == OutputKind::pipewire
            || out == OutputKind::alsa)
            return r.markIncomplete (chooseOutputFirst);
        if (row.usesOutputDevice && out == OutputKind::asio)
            return outDevice.isEmpty() ? r.markResolved ("apoInsert", {}, noResamplingHelp) : r.markInvalid (insertMismatch);
        if (! row.usesOutputDevice && out != OutputKind::asio)
            return r.markInvalid (insertMismatch);
        if (! row.usesOutputDevice && outDevice.isEmpty())
            return r.markIncomplete (chooseOutputFirst);
    }
    switch (out)
    {
        case OutputKind::wasapiShared:
            // A row means the output's device when it names none, names the same one, or names the
            // system default while the output is left on the default. The result takes the
            // output's device, not the row's: with an empty output device and the default "spk", a
            // row on "spk" resolves with an empty device.
            if (row.deviceId.isEmpty() || row.deviceId == outDevice
                || (outDevice.isEmpty() && context.defaultOutputDeviceId.isNotEmpty()
                    && row.deviceId == context.defaultOutputDeviceId))
                return r.markResolved ("apoInsert", outDevice, noResamplingHelp);
            return r.markInvalid ("APO insert uses the output device. Choose it as the output, or switch this "
                                  "source to Capture device.");
        case OutputKind::asio:
            return r.markResolved ("apoInsert", row.deviceId, "The insert feeds the ASIO interface; one resampling step.");
        case OutputKind::wasapiExclusive:
            if (outDevice.isEmpty())
                return r.markResolved ("apoInsert", {}, noResamplingHelp);
            return r.markInvalid ("The APO insert cannot run on an exclusive-mode device. Switch the output to "
                                  "shared mode or this source to Capture device.");
        case OutputKind::none:
        case OutputKind::coreAudio:
        case OutputKind::pipewire:
        case OutputKind::alsa: break;
    }
    r.markIncomplete (chooseOutputFirst);
}

void resolveOnWindows (const RowView& row, const RowDeviceContext& context, RowResolution& r)
{
    const auto out = outputKind (context);
    const auto outDevice = firstOutputDevice (context);
    if (r.role == Role::system && row.driver == "wasapiSystem")
    {
        // An output without a chosen device plays to the system default, which may be the very
        // device being captured, so this is refused before the row's own device is looked at. With
        // no output chosen the row is judged by its device alone.
        if (out != OutputKind::none && outDevice.isEmpty())
            r.markInvalid ("Choose an output device for Capture device. Playing to the default output could loop "
                           "system audio back.");
        else if (row.deviceId.isEmpty())
            r.markIncomplete (chooseDevice);
        else
            r.markResolved ("wasapiSystem", row.deviceId,
                            "System audio from the capture device, resampled to the output's clock.");
        return;
    }
    if (r.role == Role::system)
        return resolveInsertOnWindows (row, context, r);

    if (out == OutputKind::asio)
    {
        // Two empty ids are no match. With an ASIO output on "X", an "auto" row on "X" becomes
        // "asio", an "auto" row on "Y" becomes "wasapiInput", and an explicit "wasapiInput" row on
        // "X" is refused.
        const bool sameDevice = outDevice.isNotEmpty() && row.deviceId == outDevice;
        if (row.deviceId.isEmpty())
            r.markIncomplete (chooseDevice);
        else if (row.driver == "asio")
            sameDevice ? r.markResolved ("asio", row.deviceId, asioOwnInputsHelp) : r.markInvalid (chooseAsioAsOutput);
        else if (! sameDevice)
            r.markResolved ("wasapiInput", row.deviceId, windowsInputHelp);
        else if (! r.isAuto)
            r.markInvalid ("These are the ASIO interface's own inputs. Choose ASIO or Auto as this source's driver.");
        else
            r.markResolved ("asio", row.deviceId, asioOwnInputsHelp);
        return;
    }
    // Refused whatever device the row names, so this comes before the device check. A Windows
    // input resolves here even while no output is chosen.
    if (row.driver == "asio")
        r.markInvalid (chooseAsioAsOutput);
    else if (row.deviceId.isEmpty())
        r.markIncomplete (chooseDevice);
    else
        r.markResolved ("wasapiInput", row.deviceId, windowsInputHelp);
}

juce::String kindLabel (const juce::String& driver, Side side)
{
    const auto* d = findDriverInfo (driver, side);
    return d != nullptr ? juce::String (d->label) : juce::String();
}
} // namespace

//==============================================================================
juce::String unknownDriverMessage (const juce::String& driver) { return "Unknown driver '" + driver + "'."; }

juce::String unknownRowMessage (const juce::String& rowId, bool isOutput)
{
    return (isOutput ? "Unknown output row '" : "Unknown source row '") + rowId + "'.";
}

juce::String missingSourceRowMessage (const juce::String& rowId)
{
    if (rowId == "sys")
        return "There is no system audio source.";
    if (rowId == "hw")
        return "There is no hardware input.";
    return "No source row '" + rowId + "'.";
}

juce::String duplicateRowMessage (const juce::String& rowId)
{
    if (rowId == "sys")
        return "Two rows are the system audio source. Remove one of them.";
    if (rowId == "hw")
        return "Two rows are the hardware input. Remove one of them.";
    return "Another row already uses the id '" + rowId + "'. Remove one of them.";
}

juce::String notAvailableMessage (const juce::String& label, const juce::String& platform)
{
    return "Not available on " + platformLabel (platform) + ": " + label + ".";
}

// Builds the refusal text and judges nothing: inputRowProblem calls it once the kind's role
// contradicts the row. For "apoInsert" on "hw" it gives "APO insert is for system audio, not
// hardware inputs."
juce::String Settings::checkDriverForRow (const juce::String& driver, const juce::String& rowId)
{
    auto subject = kindLabel (driver, Side::source);
    if (subject.isEmpty())
        subject = "'" + driver + "'";
    if (rowId == "sys")
        return subject + " is for hardware inputs, not system audio.";
    if (rowId == "hw")
        return subject + " is for system audio, not hardware inputs.";
    return subject + " can't be used on the '" + rowId + "' row.";
}

bool isCaptureKind (const juce::String& rowId, const juce::String& driver)
{
    if (driver == "auto")
        return rowId == "hw";
    return driver == "wasapiSystem" || driver == "wasapiInput" || driver == "asio" || driver == "coreAudio"
        || driver == "pipewireSource" || driver == "alsa";
}

std::optional<OutputDriverChoice> outputDriverForJuceType (const juce::String& name)
{
    // Several stored names fold into one driver, so this is not an exact inverse of juceTypeName:
    // "DirectSound" gives "wasapi" without the exclusive flag, which juceTypeName turns into
    // "Windows Audio". Names are compared by exact text.
    if (name == "Windows Audio" || name == "Windows Audio (Exclusive Mode)" || name == "Windows Audio (Low Latency Mode)"
        || name == "DirectSound")
        return OutputDriverChoice { "wasapi", name == "Windows Audio (Exclusive Mode)" };
    if (name == "ASIO")
        return OutputDriverChoice { "asio" };
    if (name == "CoreAudio")
        return OutputDriverChoice { "coreAudio" };
    if (name == "PipeWire")
        return OutputDriverChoice { "pipewire" };
    if (name == "ALSA" || name == "JACK")
        return OutputDriverChoice { "alsa" };
    return std::nullopt;
}

juce::String Settings::inputRowProblem (const std::vector<Row>& rows, size_t index)
{
    const auto& row = rows[index];
    if (row.driver != "auto" && findDriverInfo (row.driver, Side::source) == nullptr)
        return unknownDriverMessage (row.driver);
    if (row.id != "sys" && row.id != "hw")
        return unknownRowMessage (row.id, false);
    const auto role = sourceRole (row.driver);
    if ((row.id == "hw" && role == Role::system) || (row.id == "sys" && role == Role::hardware))
        return checkDriverForRow (row.driver, row.id);
    // Looking at earlier rows alone leaves the first holder of an id usable: of two "sys" rows,
    // index 0 gets an empty text here and index 1 the duplicate text.
    for (size_t i = 0; i < index; ++i)
        if (rows[i].id == row.id)
            return duplicateRowMessage (row.id);
    return {};
}

juce::String outputRowProblem (const std::vector<Settings::Row>& outputs, size_t index)
{
    const auto& row = outputs[index];
    // Asked before the driver list, which lacks "auto" and would call it unknown.
    if (row.driver == "auto")
        return "Choose the output's driver: Auto is for sources only.";
    if (! isOutputDriver (row.driver))
        return unknownDriverMessage (row.driver);
    if (row.id != "out")
        return unknownRowMessage (row.id, true);
    if (index > 0)
        return "A second output device is coming. One output at a time for now.";
    return {};
}

//==============================================================================
void RowResolution::markResolved (const juce::String& kind, const juce::String& device, const juce::String& helpText)
{
    // The three setters leave role and isAuto alone, so resolveSourceRow can set both first and
    // they survive any outcome. Each setter clears what the others fill, so the last one called
    // decides.
    state = State::resolved;
    driver = kind;
    deviceId = device;
    help = helpText;
    incompleteText.clear();
    invalidText.clear();
}

void RowResolution::markIncomplete (const juce::String& text)
{
    state = State::incomplete;
    incompleteText = text;
    driver.clear();
    deviceId.clear();
    help.clear();
    invalidText.clear();
}

void RowResolution::markInvalid (const juce::String& text)
{
    state = State::invalid;
    invalidText = text;
    driver.clear();
    deviceId.clear();
    help.clear();
    incompleteText.clear();
}

juce::String resolutionStateName (RowResolution::State state)
{
    switch (state)
    {
        case State::resolved: return "resolved";
        case State::incomplete: return "incomplete";
        case State::invalid: return "invalid";
    }
    return "invalid";
}

OutputKind outputKind (const RowDeviceContext& context)
{
    if (context.outputs.empty())
        return OutputKind::none;
    const auto& out = context.outputs.front();
    // An output that the context's platform can't run counts as none: a stored "wasapi" output on
    // "linux" leaves a PipeWire source waiting for an output to be chosen.
    if (! isOutputDriver (out.driver) || ! driverSupportedOn (out.driver, Side::output, context.platform))
        return OutputKind::none;
    if (out.driver == "wasapi")
        return out.exclusive ? OutputKind::wasapiExclusive : OutputKind::wasapiShared;
    if (out.driver == "asio")
        return OutputKind::asio;
    if (out.driver == "coreAudio")
        return OutputKind::coreAudio;
    if (out.driver == "pipewire")
        return OutputKind::pipewire;
    // Of the drivers isOutputDriver accepts, "alsa" is the one left.
    return OutputKind::alsa;
}

RowResolution resolveSourceRow (const RowView& row, const RowDeviceContext& context)
{
    RowResolution r;
    r.isAuto = row.driver == "auto";
    // For "auto" the row's id gives the role. With an id other than "sys" or "hw" the role stays
    // any, and the row ends as incomplete below instead of reaching a resolver.
    if (r.isAuto)
        r.role = row.id == "sys" ? Role::system : row.id == "hw" ? Role::hardware
                                                                 : Role::any;
    else
        r.role = sourceRole (row.driver);

    // The order matters. The driver must be known before its platform is asked about, or an
    // unknown driver would be reported as unavailable with an empty label, and the resolvers count
    // on a known platform and driver.
    if (platformLabel (context.platform).isEmpty())
        r.markInvalid ("Unknown platform '" + context.platform + "'.");
    else if (row.driver.isEmpty())
        r.markIncomplete ("Choose a driver.");
    else if (! r.isAuto && findDriverInfo (row.driver, Side::source) == nullptr)
        r.markInvalid (unknownDriverMessage (row.driver));
    else if (r.isAuto && r.role == Role::any)
        r.markIncomplete ("Choose a driver.");
    else if (! driverSupportedOn (row.driver, Side::source, context.platform))
        r.markInvalid (notAvailableMessage (kindLabel (row.driver, Side::source), context.platform));
    else if (context.platform == "win")
        resolveOnWindows (row, context, r);
    else if (context.platform == "mac" || (context.platform == hostPlatform() && runsOnDeviceLayer (row, context)))
        resolveOnMac (row, r);
    else
        resolveOnLinux (row, context, r);
    return r;
}
} // namespace velko::vasq
