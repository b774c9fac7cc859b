// The page's row commands: addInput, setInput, removeInput and setOutput. Each builds its edit of
// the source and output rows on a working copy of the settings and adopts it with commitEdited;
// applyRowEdit (settings_edits.cpp) runs it and answers the page.

#include "desktop/controller/vasq_controller.h"

#include "desktop/settings/row_rules.h"

#include <cmath>

namespace velko::vasq
{
namespace
{
using Side = DriverInfo::Side;
using Role = DriverInfo::Role;

// An edit that carries only a message. The commands return it in place of calling commitEdited, so
// what they changed in the working copy is dropped: one bad value in a patch keeps its other
// values from being adopted too.
Settings::RowEdit refusal (const juce::String& message)
{
    Settings::RowEdit edit;
    edit.message = message;
    return edit;
}

/** "any" for auto, "system" or "hardware" from the driver table, empty for an unknown driver. */
juce::String roleWord (const juce::String& driver)
{
    if (driver == "auto")
        return "any";
    // A driver whose role is neither system nor hardware gives an empty word, like one the table
    // lacks, and addInput and setInput refuse both as unknown.
    if (const auto* d = findDriverInfo (driver, Side::source))
        return d->role == Role::system ? "system" : d->role == Role::hardware ? "hardware"
                                                                              : "";
    return {};
}

// The pointer leads into settings.inputs, so it holds only until a row is added or removed.
Settings::Row* findInput (Settings& settings, const juce::String& id)
{
    for (auto& row : settings.inputs)
        if (row.id == id)
            return &row;
    return nullptr;
}

/** The working copy: it shares no stored matrix object with the live settings. */
Settings workingCopy (const Settings& live)
{
    // Copying a juce::var that holds an object copies a reference to it. Without the deep copy, an
    // edit to the copy's matrices would show in the live settings even if the command is refused.
    auto copy = live;
    copy.matrices = deepCopyVar (live.matrices);
    return copy;
}

bool isNumeric (const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble() || v.isBool();
}

/** A ring-period option: finite numbers clamped to 1..3 and truncated; anything else gives none. */
std::optional<int> ringPeriodsOption (const juce::var& options)
{
    const auto v = propertyOf (options, "ringPeriods");
    // isfinite comes first because jlimit lets NaN through, and converting NaN to int is
    // undefined. The clamp comes before the conversion, so a huge number cannot overflow. 2.9
    // gives 2, 7 gives 3, 0 gives 1, and true, which isNumeric accepts, gives 1.
    if (! isNumeric (v) || ! std::isfinite ((double) v))
        return std::nullopt;
    return (int) juce::jlimit (1.0, 3.0, (double) v);
}

// Uses find, so asking adds no entry. A driver without a remembered device gives an empty string,
// which the commands take as "none chosen".
juce::String lastChoice (const Settings::ChoiceMap& choices, const juce::String& key)
{
    const auto it = choices.find (key);
    return it != choices.end() ? it->second : juce::String();
}

bool isHardwareKind (const juce::String& driver)
{
    const auto* d = findDriverInfo (driver, Side::source);
    return d != nullptr && d->role == Role::hardware;
}

/** Row "sys" on auto while the output is a usable ASIO device: its device is the insert's. */
bool sysAutoOnAsio (const Settings::Row& row, const Settings::Row* output)
{
    return row.id == "sys" && row.driver == "auto" && output != nullptr && output->driver == "asio"
        && output->problem.isEmpty();
}
} // namespace

// A device id of 0 means there is no default output and gives an empty string. addInput and
// setInput read this before their edit starts and pass it to checkSourceDevice.
juce::String VasqController::defaultOutputDeviceId() const
{
    const auto id = mac::defaultOutputDevice();
    return id != 0 ? mac::stringProperty (id, mac::Selector::deviceUid) : juce::String();
}

juce::var VasqController::addInput (const juce::var& rowArgument)
{
    if (rowArgument.getDynamicObject() == nullptr)
        return applyRowEdit ([] (Settings&) { return refusal ("addInput(row): row must be an object"); });
    const auto driver = rowArgument["driver"].toString();
    const auto deviceId = rowArgument["deviceId"].toString();
    const auto options = rowArgument["options"];
    const auto id = rowArgument["id"].toString();
    const auto defaultOutput = defaultOutputDeviceId();
    return applyRowEdit ([=] (Settings& settings) {
        Settings::syncRowsFromRouting (settings);
        const auto role = roleWord (driver);
        if (role.isEmpty())
            return refusal (unknownDriverMessage (driver));
        // The driver's role fixes the row. Only "auto" leaves the choice to the given id or,
        // without one, to what is free: with "sys" taken the target is "hw", otherwise "sys".
        auto target = role == "system" ? juce::String ("sys") : role == "hardware" ? juce::String ("hw")
                                                                                   : id;
        if (target.isEmpty())
            target = findInput (settings, "sys") != nullptr ? "hw" : "sys";
        // An id that contradicts the driver is refused, not corrected: id "hw" with a system
        // driver has the target "sys" and ends here. For "auto" a given id is itself the target,
        // so the test passes.
        if (id.isNotEmpty() && id != target)
            return refusal (Settings::checkDriverForRow (driver, id));
        if (target != "sys" && target != "hw")
            return refusal (unknownRowMessage (target, false));
        if (findInput (settings, "sys") != nullptr && findInput (settings, "hw") != nullptr)
            return refusal ("One system audio source and one hardware input for now. Remove one to add another.");
        if (findInput (settings, target) != nullptr)
            return refusal (target == "sys" ? "There is already a system audio source. Remove it, or change its driver."
                                            : "There is already a hardware input. Remove it, or change its driver.");

        auto copy = workingCopy (settings);
        const Settings::Row* output = copy.outputs.empty() ? nullptr : &copy.outputs.front();
        const bool outputIsAsio = output != nullptr && output->driver == "asio";
        Settings::Row row;
        row.id = target;
        row.driver = driver;
        // The insert follows the output's device unless the output is ASIO; then it has a device
        // of its own, chosen below. Ring periods missing from the options come from the sink's
        // value.
        if (driver == "apoInsert")
        {
            row.usesOutputDevice = ! outputIsAsio;
            row.ringPeriods = ringPeriodsOption (options).value_or (copy.sink.outputRingPeriods);
        }
        if (deviceId.isNotEmpty())
            if (const auto problem = Settings::checkSourceDevice (row, output, deviceId, defaultOutput); problem.isNotEmpty())
                return refusal (problem);
        // A device passed in goes before the remembered one, but an insert that follows the output
        // stores neither. An automatic "sys" row on ASIO shares the insert's memory, so its device
        // is looked up under "apoInsert". A row that fits none of the three cases keeps an empty
        // device id.
        const auto& choices = copy.lastChoices.inputs;
        if (driver == "apoInsert")
            row.deviceId = row.usesOutputDevice  ? juce::String()
                         : deviceId.isNotEmpty() ? deviceId
                                                 : lastChoice (choices, "apoInsert");
        else if (isCaptureKind (target, driver))
            row.deviceId = deviceId.isNotEmpty() ? deviceId : lastChoice (choices, driver);
        else if (sysAutoOnAsio (row, output))
            row.deviceId = deviceId.isNotEmpty() ? deviceId : lastChoice (choices, "apoInsert");
        copy.inputs.push_back (row);
        auto edit = Settings::commitEdited (settings, copy);
        edit.rowId = target;
        return edit;
    });
}

// A key the patch lacks leaves its field alone. The driver is applied first, because the device
// check, the remembered device and the place for ring periods all depend on the row's new driver.
juce::var VasqController::setInput (const juce::String& id, const juce::var& patch)
{
    const auto defaultOutput = defaultOutputDeviceId();
    return applyRowEdit ([=] (Settings& settings) {
        Settings::syncRowsFromRouting (settings);
        if (patch.getDynamicObject() == nullptr)
            return refusal ("Not a row change.");
        if (findInput (settings, id) == nullptr)
            return refusal (missingSourceRowMessage (id));

        auto copy = workingCopy (settings);
        auto& row = *findInput (copy, id);
        const Settings::Row* output = copy.outputs.empty() ? nullptr : &copy.outputs.front();
        const bool outputIsAsio = output != nullptr && output->driver == "asio";
        const auto outputDevice = output != nullptr ? output->deviceId : juce::String();

        const auto driver = patch["driver"];
        if (driver.isString() && driver.toString() != row.driver)
        {
            const auto next = driver.toString();
            const auto role = roleWord (next);
            if (role.isEmpty())
                return refusal (unknownDriverMessage (next));
            if ((role == "system" && id != "sys") || (role == "hardware" && id != "hw"))
                return refusal (Settings::checkDriverForRow (next, id));
            row.driver = next;
            // A new driver starts without the old one's options and then gets a device: the insert
            // takes the output's, or on ASIO its own remembered one; other drivers take their
            // remembered one. With none remembered, "hw" keeps the device id it had and another
            // row is cleared.
            row.options = juce::var();
            if (next == "apoInsert")
            {
                row.usesOutputDevice = ! outputIsAsio;
                row.ringPeriods = copy.sink.outputRingPeriods;
                row.deviceId = outputIsAsio ? lastChoice (copy.lastChoices.inputs, "apoInsert") : outputDevice;
            }
            else if (const auto last = lastChoice (copy.lastChoices.inputs, next); last.isNotEmpty())
                row.deviceId = last;
            else if (id != "hw")
                row.deviceId.clear();
        }

        const auto deviceId = patch["deviceId"];
        if (deviceId.isString())
        {
            const auto chosen = deviceId.toString();
            if (isSourceDriver (row.driver))
                if (const auto problem = Settings::checkSourceDevice (row, output, chosen, defaultOutput);
                    problem.isNotEmpty())
                    return refusal (problem);
            // A hardware row whose device is set elsewhere ignores the chosen id without refusing
            // the patch, so the other keys still apply.
            const bool deviceFromElsewhere = isHardwareKind (row.driver)
                                          && Settings::sourceDeviceModeFor (row, output) != SourceDeviceMode::own;
            if (! deviceFromElsewhere)
            {
                row.deviceId = chosen;
                // Clearing the device also forgets the remembered one; otherwise a later switch
                // back to this driver would bring it in again through lastChoice.
                if (chosen.isEmpty() && isHardwareKind (row.driver))
                    copy.lastChoices.inputs.erase (sysAutoOnAsio (row, output) ? juce::String ("apoInsert") : row.driver);
            }
        }

        if (patch["enabled"].isBool())
            row.enabled = (bool) patch["enabled"];

        // Ring periods have two homes: an insert row keeps its own, while an automatic "sys" row
        // writes the sink's value. Other rows ignore the option.
        if (const auto periods = ringPeriodsOption (patch["options"]))
        {
            if (row.driver == "apoInsert")
                row.ringPeriods = *periods;
            else if (row.id == "sys" && row.driver == "auto")
                copy.sink.outputRingPeriods = *periods;
        }
        auto edit = Settings::commitEdited (settings, copy);
        edit.rowId = id;
        return edit;
    });
}

juce::var VasqController::removeInput (const juce::String& id)
{
    return applyRowEdit ([=] (Settings& settings) {
        Settings::syncRowsFromRouting (settings);
        if (findInput (settings, id) == nullptr)
            return refusal (missingSourceRowMessage (id));
        auto copy = workingCopy (settings);
        // Only the row is erased here. lastChoices is left alone, and addInput reads it when a
        // driver is added again without a device.
        copy.inputs.erase (std::remove_if (copy.inputs.begin(), copy.inputs.end(),
                                           [&] (const Settings::Row& row) { return row.id == id; }),
                           copy.inputs.end());
        return Settings::commitEdited (settings, copy);
    });
}

juce::var VasqController::setOutput (const juce::var& patch)
{
    return applyRowEdit ([=] (Settings& settings) {
        Settings::syncRowsFromRouting (settings);
        if (patch.getDynamicObject() == nullptr)
            return refusal ("Not a row change.");
        auto copy = workingCopy (settings);
        if (copy.outputs.empty())
            return refusal (unknownRowMessage ("out", true));
        auto& out = copy.outputs.front();
        const auto driver = patch["driver"];
        const auto deviceId = patch["deviceId"];
        const auto options = patch["options"];
        bool changed = false;

        if (driver.isString())
        {
            const auto next = driver.toString();
            if (next == "auto")
                return refusal ("Choose the output's driver: Auto is for sources only.");
            if (next != "wasapi" && next != "asio" && next != "coreAudio" && next != "pipewire" && next != "alsa")
                return refusal (unknownDriverMessage (next));
            // Naming the driver the row already has keeps its options and exclusive flag. A new
            // one resets both and takes the patch's device, or else the remembered one.
            if (next != out.driver)
            {
                out.driver = next;
                out.options = juce::var();
                out.exclusive = false;
                out.deviceId = deviceId.isString() ? deviceId.toString() : lastChoice (copy.lastChoices.outputs, next);
                changed = true;
            }
        }
        if (const auto exclusive = propertyOf (options, "exclusive"); exclusive.isBool())
        {
            // Tested against the driver set just above, so one patch can switch to "wasapi" and
            // ask for exclusive mode. Turning it off is accepted whatever the driver.
            if ((bool) exclusive && out.driver != "wasapi")
                return refusal ("Exclusive mode is a Windows Audio option.");
            if ((bool) exclusive != out.exclusive)
            {
                out.exclusive = (bool) exclusive;
                changed = true;
            }
        }
        if (deviceId.isString())
        {
            out.deviceId = deviceId.toString();
            changed = true;
        }
        // juceType and juceId hold for one choice of driver, mode and device, so a change to these
        // drops them. A deviceId in the patch counts as a change even if it is the same; rate and
        // period do not.
        if (changed)
        {
            out.juceType.reset();
            out.juceId.reset();
        }
        if (const auto rate = propertyOf (options, "sampleRate"); rate.isInt() || rate.isInt64() || rate.isDouble())
            if (std::isfinite ((double) rate))
                out.sampleRate = juce::jlimit (0.0, 768000.0, (double) rate);
        // Clamped before the conversion, so the cast stays in range: 10000 gives 8192, 512.9 gives
        // 512 and -1 gives 0.
        if (const auto frames = propertyOf (options, "periodFrames"); isNumeric (frames) && std::isfinite ((double) frames))
            out.periodFrames = (int) juce::jlimit (0.0, 8192.0, (double) frames);

        // A new output can change where the insert gets its device. On a move to ASIO it stops
        // following and takes its remembered device; on a move away it follows again and its
        // stored id is left as it is. A patch with options alone skips this.
        if (driver.isString() || deviceId.isString())
            if (auto* sys = findInput (copy, "sys"); sys != nullptr && sys->driver == "apoInsert")
            {
                const bool follows = out.driver != "asio";
                if (sys->usesOutputDevice != follows)
                {
                    sys->usesOutputDevice = follows;
                    if (! follows)
                        sys->deviceId = lastChoice (copy.lastChoices.inputs, "apoInsert");
                }
            }
        return Settings::commitEdited (settings, copy);
    });
}
} // namespace velko::vasq
