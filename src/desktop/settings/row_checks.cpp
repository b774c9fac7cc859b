/*
 * Judges source and output rows and turns the outcome into states and texts for display. checkRows
 * resolves each source by itself, then applies the rules that span rows, and accepts one output at
 * most. rowStatus joins such a resolution with the run state into a status word and its text. In
 * both the order of the tests matters, since the first one that applies decides the message.
 */
#include "desktop/settings/row_checks.h"

#include <set>

namespace velko::vasq
{
namespace
{
using Role = DriverInfo::Role;
using State = RowResolution::State;

const char* const didNotStart = "Didn't start. Check the output device.";

RowResolution checkFirstOutput (const RowView& row, const juce::String& platform)
{
    // The label lookup further down is dereferenced directly, so it relies on the type-name test
    // before it having turned away unknown drivers.
    RowResolution r;
    if (platformLabel (platform).isEmpty())
        r.markInvalid ("Unknown platform '" + platform + "'.");
    else if (row.driver.isEmpty())
        r.markIncomplete ("Choose a driver.");
    else if (row.driver == "auto")
        r.markInvalid ("Choose the output's driver: Auto is for sources only.");
    else if (juceTypeName (row.driver, false).isEmpty())
        r.markInvalid (unknownDriverMessage (row.driver));
    else if (! driverSupportedOn (row.driver, DriverInfo::Side::output, platform))
        r.markInvalid (notAvailableMessage (findDriverInfo (row.driver, DriverInfo::Side::output)->label, platform));
    else if (row.driver == "asio" && row.deviceId.isEmpty())
        r.markIncomplete ("Choose a device.");
    else
        r.markResolved (row.driver, row.deviceId, {});
    return r;
}
} // namespace

RowCheckResult checkRows (const RowDeviceContext& context)
{
    RowCheckResult result;
    int refused = 0;
    std::set<juce::String> ids;
    std::set<Role> roles;
    for (const auto& row : context.inputs)
    {
        auto r = resolveSourceRow (row, context);
        // The first row of a clash keeps its own result and the later one is refused. Empty ids
        // are not compared, so several rows without an id do not count as duplicates.
        if (row.id.isNotEmpty() && ids.count (row.id) > 0)
            r.markInvalid (duplicateRowMessage (row.id));
        else if (r.role == Role::system && roles.count (Role::system) > 0)
            r.markInvalid ("One system audio source at a time for now. Remove this row or the other one.");
        else if (r.role == Role::hardware && roles.count (Role::hardware) > 0)
            r.markInvalid ("One hardware input at a time for now. Remove this row or the other one.");
        if (row.id.isNotEmpty())
            ids.insert (row.id);
        // A refused or disabled row still claims its role: one system source means one row.
        roles.insert (r.role);
        // Only invalid rows are counted. An incomplete row still waits for a choice and does not
        // show up in the overall text.
        refused += r.state == State::invalid ? 1 : 0;
        // This must be worked out before r is moved into the result on the next line.
        const bool active = row.enabled && r.state == State::resolved;
        result.sources.push_back ({ row.id, std::move (r), active });
    }
    for (size_t i = 0; i < context.outputs.size(); ++i)
    {
        RowResolution r;
        // A further output is refused whatever it contains, so its driver and device are not
        // examined.
        if (i > 0)
            r.markInvalid ("A second output device is coming. One output at a time for now.");
        else
            r = checkFirstOutput (context.outputs[i], context.platform);
        refused += r.state == State::invalid ? 1 : 0;
        // Unlike a source, an output is active without regard to its enabled flag.
        const bool active = r.state == State::resolved;
        result.outputs.push_back ({ context.outputs[i].id, std::move (r), active });
    }

    if (refused == 0)
        result.overallText = context.inputs.empty() ? "No source. Add one to process what this PC plays." : "";
    else if (refused == 1)
        result.overallText = "1 row can't run as set up.";
    else
        result.overallText = juce::String (refused) + " rows can't run as set up.";
    return result;
}

std::pair<juce::String, juce::String> rowStatus (const juce::String& refusal, const RowResolution& resolution,
                                                 bool needsDevice, bool enabled, const juce::String& rowKey,
                                                 bool sourceRunning, const RowRunState& run)
{
    const auto engineText = [&] { return run.message.isNotEmpty() ? run.message : juce::String (didNotStart); };
    // Setup problems come before the switch and the run state: a disabled row without its device
    // reads "incomplete", not "disabled".
    if (refusal.isNotEmpty())
        return { "refused", refusal };
    if (resolution.state == State::incomplete)
        return { "incomplete", resolution.incompleteText };
    if (resolution.state == State::invalid)
        return { "refused", resolution.invalidText };
    if (needsDevice)
        return { "incomplete", "Choose a device." };
    if (! enabled)
        return { "disabled", "Off." };
    if (run.waiting)
        return { "waiting", run.message.isNotEmpty() ? run.message : resolution.help };
    // A running engine is not enough: if this row's source is not running, the row shows as
    // refused with the engine's message or the default text.
    if (run.running)
        return sourceRunning ? std::pair<juce::String, juce::String> { "running", resolution.help }
                             : std::pair<juce::String, juce::String> { "refused", engineText() };
    // A failed start is shown only on the row whose key equals failedKey; the others stay idle.
    if (run.failedKey != rowKey)
        return { "idle", {} };
    return { "refused", engineText() };
}

juce::String sourceDeviceModeName (SourceDeviceMode mode)
{
    switch (mode)
    {
        case SourceDeviceMode::own: return "own";
        case SourceDeviceMode::output: return "output";
        case SourceDeviceMode::none: return "none";
    }
    return "own";
}
} // namespace velko::vasq
