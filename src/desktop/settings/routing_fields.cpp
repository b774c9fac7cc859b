/*
 * Keeps two descriptions of the audio routing in step: the single fields gathered in
 * RoutingFields, and the lists of input and output rows. rowsFromRouting rebuilds the rows from
 * the fields, while routingFromRows derives the fields from the rows and applyRoutingFromRows
 * stores them. refreshRows has to run on changed rows before that derivation, because it fills in
 * devices and the remembered choices in lastChoices. Only the first output row and the first "sys"
 * and "hw" input rows reach the fields.
 */
#include "desktop/settings/row_rules.h"

namespace velko::vasq
{
namespace
{
bool isOutputDriver (const juce::String& driver) { return juceTypeName (driver, false).isNotEmpty(); }

// An empty device erases the entry, so a cleared choice and one never made look the same: choiceOf
// returns an empty string for both.
void setChoice (Settings::ChoiceMap& map, const juce::String& kind, const juce::String& device)
{
    if (device.isEmpty())
        map.erase (kind);
    else
        map[kind] = device;
}

juce::String choiceOf (const Settings::ChoiceMap& map, const juce::String& kind)
{
    const auto it = map.find (kind);
    return it != map.end() ? it->second : juce::String();
}

/** The first input row with that id, when it is usable; a later row of the same id never counts. */
const Settings::Row* usableRow (const std::vector<Settings::Row>& inputs, const char* id)
{
    // The search ends at the first match even when that row has a problem. The returned pointer
    // refers into the vector and is valid only while the vector is unchanged.
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].id == id)
            return Settings::inputRowProblem (inputs, i).isEmpty() ? &inputs[i] : nullptr;
    return nullptr;
}

/** The first output row is an "asio" one without a problem: an "auto" system row then stands for
    an APO insert feeding that interface. */
bool firstOutputIsUsableAsio (const std::vector<Settings::Row>& outputs)
{
    return ! outputs.empty() && outputs.front().driver == "asio" && outputRowProblem (outputs, 0).isEmpty();
}
// Writes the same fields that currentRouting reads. A field added to one must be added to the
// other and to the comparison.
void writeRouting (Settings& s, const RoutingFields& f)
{
    s.systemAudio.mode = f.mode;
    s.sink.type = f.sinkType;
    s.sink.id = f.sinkId;
    s.sink.preferredSampleRate = f.preferredSampleRate;
    s.sink.preferredPeriodFrames = f.preferredPeriodFrames;
    s.sink.outputRingPeriods = f.outputRingPeriods;
    s.hwInput.id = f.hwInputId;
    s.hwInput.enabled = f.hwInputEnabled;
    s.systemAudio.captureDeviceId = f.captureDeviceId;
    s.systemAudio.audioInDeviceId = f.audioInDeviceId;
}
} // namespace

// routingInSync rests on this comparison: a field missing here could differ between rows and
// settings without the rows being rebuilt.
bool RoutingFields::operator== (const RoutingFields& o) const
{
    return mode == o.mode && sinkType == o.sinkType && sinkId == o.sinkId
        && preferredSampleRate == o.preferredSampleRate && preferredPeriodFrames == o.preferredPeriodFrames
        && outputRingPeriods == o.outputRingPeriods && hwInputId == o.hwInputId
        && hwInputEnabled == o.hwInputEnabled && captureDeviceId == o.captureDeviceId
        && audioInDeviceId == o.audioInDeviceId;
}

RoutingFields Settings::currentRouting (const Settings& s)
{
    RoutingFields f;
    f.mode = s.systemAudio.mode;
    f.sinkType = s.sink.type;
    f.sinkId = s.sink.id;
    f.preferredSampleRate = s.sink.preferredSampleRate;
    f.preferredPeriodFrames = s.sink.preferredPeriodFrames;
    f.outputRingPeriods = s.sink.outputRingPeriods;
    f.hwInputId = s.hwInput.id;
    f.hwInputEnabled = s.hwInput.enabled;
    f.captureDeviceId = s.systemAudio.captureDeviceId;
    f.audioInDeviceId = s.systemAudio.audioInDeviceId;
    return f;
}

Settings::Row Settings::outRowFromRouting (const RoutingFields& f)
{
    Row row;
    row.id = "out";
    row.sampleRate = f.preferredSampleRate;
    row.periodFrames = f.preferredPeriodFrames;
    // This host opens Core Audio outputs only; another stored type keeps its name and device in
    // juceType and juceId, so that the fields come back unchanged.
    const auto stored = outputDriverForJuceType (f.sinkType);
    row.driver = "coreAudio";
    row.exclusive = false;
    // The device id belongs to the driver it was stored for, so only a Core Audio type passes it
    // on. For another type deviceId stays empty and the id moves to juceId below.
    if (stored && stored->driver == "coreAudio")
        row.deviceId = f.sinkId;
    // The two overrides are set only where the row would not give the stored value back by itself.
    // routingFromRows prefers them to driver and deviceId.
    if (juceTypeName (row.driver, row.exclusive) != f.sinkType)
        row.juceType = f.sinkType;
    if (row.deviceId != f.sinkId)
        row.juceId = f.sinkId;
    return row;
}

// Replaces all rows, so extra rows and their ids are lost; the result has one output and at most
// two inputs.
void Settings::rowsFromRouting (Settings& s, const RoutingFields& f)
{
    // The fields are written first because routingFromRows, run at the end, falls back to
    // s.sink.outputRingPeriods when no insert row carries the value.
    writeRouting (s, f);

    s.outputs = { outRowFromRouting (f) };
    s.inputs.clear();

    const auto addSystemRow = [&] (const char* driver, bool usesOutputDevice, const juce::String& device) {
        Row row;
        row.id = "sys";
        row.driver = driver;
        row.deviceId = device;
        row.enabled = true;
        row.ringPeriods = f.outputRingPeriods;
        row.usesOutputDevice = usesOutputDevice;
        s.inputs.push_back (row);
    };
    // The two insert modes differ in the device: windowsApoInsert follows the output, whose device
    // refreshRows fills in, while asioOutput names its own endpoint. The flag passed for the other
    // drivers has no effect in refreshRows or routingFromRows, which read it only on "apoInsert"
    // rows.
    switch (f.mode)
    {
        case SystemAudioMode::windowsApoInsert: addSystemRow ("apoInsert", true, {}); break;
        case SystemAudioMode::asioOutput: addSystemRow ("apoInsert", false, f.audioInDeviceId); break;
        case SystemAudioMode::captureDevice: addSystemRow ("wasapiSystem", true, f.captureDeviceId); break;
        case SystemAudioMode::macProcessTap: addSystemRow ("macTap", true, {}); break;
        case SystemAudioMode::linuxPipeWire: addSystemRow ("pipewireSystem", true, {}); break;
        case SystemAudioMode::off: break;
    }
    // A disabled input with a device still gets a row, so its id survives, and so does an enabled
    // one without a device, so its switch survives.
    if (f.hwInputId.isNotEmpty() || f.hwInputEnabled)
    {
        Row row;
        row.id = "hw";
        row.driver = "auto";
        row.deviceId = f.hwInputId;
        row.enabled = f.hwInputEnabled;
        s.inputs.push_back (row);
    }
    // Both ids are remembered whatever the mode is, since a mode has a row for at most one of
    // them. With mode off there is no "sys" row, and routingFromRows finds both ids here. An empty
    // id erases an older choice that would otherwise come back.
    setChoice (s.lastChoices.inputs, "wasapiSystem", f.captureDeviceId);
    setChoice (s.lastChoices.inputs, "apoInsert", f.audioInDeviceId);

    refreshRows (s);
    applyRoutingFromRows (s);
}

// Outputs come before inputs, because an input may take its device from the first output and
// depends on whether that output has a problem.
void Settings::refreshRows (Settings& s)
{
    // The code below reads the front output, so the list must not stay empty.
    if (s.outputs.empty())
        s.outputs.push_back (outRowFromRouting (currentRouting (s)));

    for (size_t i = 0; i < s.outputs.size(); ++i)
    {
        auto& out = s.outputs[i];
        out.enabled = true;
        if (out.driver != "wasapi")
            out.exclusive = false;
        out.problem = outputRowProblem (s.outputs, i);
        out.needsDevice = out.problem.isEmpty() && out.driver == "asio" && out.deviceId.isEmpty();
    }
    const auto& first = s.outputs.front();
    // An output with a problem is not remembered and lends no device to the inputs.
    if (first.problem.isEmpty())
        setChoice (s.lastChoices.outputs, first.driver, first.deviceId);
    const auto outputDevice = first.problem.isEmpty() ? first.deviceId : juce::String();
    const bool asioOutput = firstOutputIsUsableAsio (s.outputs);

    for (size_t i = 0; i < s.inputs.size(); ++i)
    {
        auto& row = s.inputs[i];
        row.problem = inputRowProblem (s.inputs, i);
        // A row with a problem keeps its device text and leaves lastChoices alone.
        if (row.problem.isNotEmpty())
        {
            row.needsDevice = false;
            continue;
        }
        const bool insertOnOutput = row.driver == "apoInsert" && row.usesOutputDevice;
        const bool insertOnEndpoint = row.driver == "apoInsert" && ! row.usesOutputDevice;
        // With a usable ASIO output, an "auto" system row acts as an insert with an endpoint of
        // its own, so it needs a device although its driver does not say so.
        const bool asioAuto = row.id == "sys" && row.driver == "auto" && asioOutput;
        const bool capture = isCaptureKind (row.id, row.driver);

        // The device is copied again on each refresh, so the row follows a change of output, and
        // becomes empty when the output has a problem.
        if (insertOnOutput)
            row.deviceId = outputDevice;
        else if (asioAuto)
        {
            if (row.deviceId.isEmpty())
                row.deviceId = choiceOf (s.lastChoices.inputs, "apoInsert");
        }
        else if (! capture && ! insertOnEndpoint)
            row.deviceId.clear(); // the kind has no device of its own

        row.needsDevice = capture && row.deviceId.isEmpty();
        // The "auto" row shares the "apoInsert" entry, so switching between the two drivers keeps
        // the endpoint. An insert that follows the output is not remembered, as its device is not
        // a choice of its own.
        if ((capture || insertOnEndpoint || asioAuto) && row.deviceId.isNotEmpty())
            s.lastChoices.inputs[asioAuto ? juce::String ("apoInsert") : row.driver] = row.deviceId;
    }
}

RoutingFields Settings::routingFromRows (const Settings& s)
{
    RoutingFields f;
    // Output rows hold no ring periods, so the stored value is the starting point; a usable
    // "apoInsert" system row replaces it below.
    f.outputRingPeriods = s.sink.outputRingPeriods;
    if (! s.outputs.empty())
    {
        const auto& out = s.outputs.front();
        f.sinkType = out.juceType ? *out.juceType : juceTypeName (out.driver, out.exclusive);
        // A stored juceId wins. Otherwise the row's device counts only if its driver has a type
        // name, and the id is empty if not.
        f.sinkId = out.juceId ? *out.juceId : isOutputDriver (out.driver) ? out.deviceId
                                                                          : juce::String();
        f.preferredSampleRate = out.sampleRate;
        f.preferredPeriodFrames = out.periodFrames;
    }

    const auto* sys = usableRow (s.inputs, "sys");
    const auto* hw = usableRow (s.inputs, "hw");
    const bool asioOutput = firstOutputIsUsableAsio (s.outputs);

    // When the system row is of another kind, the remembered device is used, so changing the
    // source does not lose the capture id.
    f.captureDeviceId = sys != nullptr && sys->driver == "wasapiSystem" ? sys->deviceId
                                                                        : choiceOf (s.lastChoices.inputs, "wasapiSystem");
    const bool insertDevice = sys != nullptr
                           && ((sys->driver == "apoInsert" && ! sys->usesOutputDevice)
                               || (sys->driver == "auto" && asioOutput));
    f.audioInDeviceId = insertDevice ? sys->deviceId : choiceOf (s.lastChoices.inputs, "apoInsert");
    if (sys != nullptr && sys->driver == "apoInsert")
        f.outputRingPeriods = sys->ringPeriods;

    f.mode = SystemAudioMode::off;
    // Only the mode depends on the row being enabled. A disabled row still supplies the device ids
    // and ring periods above, so switching it on again restores the same setup.
    if (sys != nullptr && sys->enabled)
    {
        if (sys->driver == "apoInsert")
            f.mode = sys->usesOutputDevice ? SystemAudioMode::windowsApoInsert : SystemAudioMode::asioOutput;
        else if (sys->driver == "wasapiSystem")
            f.mode = SystemAudioMode::captureDevice;
        else if (sys->driver == "macTap")
            f.mode = SystemAudioMode::macProcessTap;
        else if (sys->driver == "pipewireSystem")
            f.mode = ! s.outputs.empty() && s.outputs.front().driver == "alsa" ? SystemAudioMode::off
                                                                               : SystemAudioMode::linuxPipeWire;
        else if (sys->driver == "auto" && ! s.outputs.empty())
            f.mode = autoSystemMode (s.outputs.front());
    }
    // Without a usable "hw" row the fields keep the defaults of RoutingFields.
    if (hw != nullptr)
    {
        f.hwInputId = hw->deviceId;
        f.hwInputEnabled = hw->enabled;
    }
    return f;
}

// Resolves an "auto" system source against a small context that holds just this output. The
// platform comes from the output's driver, not from the running host.
SystemAudioMode Settings::autoSystemMode (const Row& output)
{
    RowDeviceContext context;
    context.platform = outputDriverPlatform (output.driver);
    if (context.platform.isEmpty())
        return SystemAudioMode::off;
    context.outputs.push_back ({ "out", output.driver, output.deviceId, true, false, false, false });
    const auto r = resolveSourceRow ({ "sys", "auto", {}, true, false, false, false }, context);
    if (r.state != RowResolution::State::resolved)
        return SystemAudioMode::off;
    // An insert over an ASIO output needs its own endpoint, so it maps to the mode that carries
    // audioInDeviceId.
    if (r.driver == "apoInsert")
        return output.driver == "asio" ? SystemAudioMode::asioOutput : SystemAudioMode::windowsApoInsert;
    if (r.driver == "macTap")
        return SystemAudioMode::macProcessTap;
    if (r.driver == "pipewireSystem")
        return SystemAudioMode::linuxPipeWire;
    return SystemAudioMode::off;
}

void Settings::applyRoutingFromRows (Settings& s)
{
    // The fields are computed in full before the first one is written, which matters because
    // routingFromRows also reads s.sink.
    writeRouting (s, routingFromRows (s));
}

bool Settings::routingInSync (const Settings& s)
{
    // No output row counts as out of sync even if the default fields happen to match, so that
    // syncRowsFromRouting creates one.
    return ! s.outputs.empty() && routingFromRows (s) == currentRouting (s);
}

void Settings::syncRowsFromRouting (Settings& s)
{
    // The test prevents needless loss: a rebuild drops extra rows and turns an "auto" system row
    // into a fixed driver. When both sides differ, the fields win.
    if (! routingInSync (s))
        rowsFromRouting (s, currentRouting (s));
}
} // namespace velko::vasq
