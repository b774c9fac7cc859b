/*
 * Converts the record of a release's changes to a JSON object and back. Reading goes through one
 * helper per value type: a missing key succeeds and leaves the target alone, a wrong type fills
 * the error with the member's name and fails. The helpers use the dynamic object without testing
 * it, so parseHoldChanges has to check the outer value before it calls them. Each key written here
 * must be read under the same spelling there, because an unknown key is ignored and a missing one
 * passes silently.
 */
#include "common/wizard_channel/hold_changes.h"

namespace RezovErizo::VasqWizard
{
namespace
{
// Parsed JSON holds 48000 as an integer but 44100.5 as a double, so a rate may arrive as either. A
// bool or a numeric string is refused.
bool isNumber (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

bool readBool (const juce::var& object, const char* name, bool& out, juce::String& error)
{
    const auto* dynamic = object.getDynamicObject();
    if (! dynamic->hasProperty (name))
        return true;
    const auto value = dynamic->getProperty (name);
    // The type is tested before the cast because a var converts freely: a 1 or a "true" would
    // otherwise pass as a bool.
    if (! value.isBool())
    {
        error = juce::String ("changed.") + name + ": not a bool";
        return false;
    }
    out = (bool) value;
    return true;
}

bool readText (const juce::var& object, const char* name, juce::String& out, juce::String& error)
{
    const auto* dynamic = object.getDynamicObject();
    if (! dynamic->hasProperty (name))
        return true;
    const auto value = dynamic->getProperty (name);
    if (! value.isString())
    {
        error = juce::String ("changed.") + name + ": not a string";
        return false;
    }
    out = value.toString();
    return true;
}

// Appends to out instead of replacing it, so out must come in empty, as it does from the fresh
// record in parseHoldChanges.
bool readTexts (const juce::var& object, const char* name, juce::StringArray& out, juce::String& error)
{
    const auto* dynamic = object.getDynamicObject();
    if (! dynamic->hasProperty (name))
        return true;
    const auto value = dynamic->getProperty (name);
    const auto* array = value.getArray();
    // getArray gives null for anything but an array, so a JSON null fails here, unlike in
    // readRate. All elements are checked before the first is added: ["a", 1] fails and adds
    // nothing.
    bool good = array != nullptr;
    if (good)
        for (const auto& element : *array)
            good = good && element.isString();
    if (! good)
    {
        error = juce::String ("changed.") + name + ": not a string array";
        return false;
    }
    for (const auto& element : *array)
        out.add (element.toString());
    return true;
}

bool readRate (const juce::var& object, const char* name, std::optional<RateChange>& out, juce::String& error)
{
    const auto* dynamic = object.getDynamicObject();
    if (! dynamic->hasProperty (name))
        return true;
    const auto value = dynamic->getProperty (name);
    // JSON null parses to a void var; it leaves the optional empty, which is how rateToVar's
    // output for an absent rate comes back.
    if (value.isVoid() || value.isUndefined())
        return true;
    // A var can also hold a reference-counted object that is no DynamicObject, hence the second
    // test.
    if (! value.isObject() || value.getDynamicObject() == nullptr)
    {
        error = juce::String ("changed.") + name + ": not an object or null";
        return false;
    }
    // A missing member falls back to a void var, which fails the type test below, so all three are
    // required: {"uid": "a", "from": 48000} is an error.
    const auto uid = value.getProperty ("uid", {});
    const auto from = value.getProperty ("from", {});
    const auto to = value.getProperty ("to", {});
    if (! uid.isString() || ! isNumber (from) || ! isNumber (to))
    {
        error = juce::String ("changed.") + name + ": {uid: string, from: number, to: number}";
        return false;
    }
    out = RateChange { uid.toString(), (double) from, (double) to };
    return true;
}

juce::var rateToVar (const std::optional<RateChange>& rate)
{
    if (! rate.has_value())
        return {};
    // The var built on return takes shared ownership of this raw pointer, so nothing here deletes
    // it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("uid", rate->uid);
    object->setProperty ("from", rate->from);
    object->setProperty ("to", rate->to);
    return juce::var (object);
}

juce::var textsToVar (const juce::StringArray& texts)
{
    juce::Array<juce::var> array;
    for (const auto& text : texts)
        array.add (text);
    return juce::var (array);
}
} // namespace

// Every key is set, defaults and absent values included. The object keeps its properties in
// insertion order, so the order of these calls is the order of the keys in the text.
juce::var holdChangesToVar (const HoldChanges& changes)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("engine_was_running", changes.engine_was_running);
    object->setProperty ("mode", changes.mode);
    object->setProperty ("sink_type", changes.sink_type);
    object->setProperty ("sink_key", changes.sink_key);
    object->setProperty ("devices", textsToVar (changes.devices));
    object->setProperty ("apo_keepalive_closed", changes.apo_keepalive_closed);
    object->setProperty ("shuttle_released", changes.shuttle_released);
    object->setProperty ("mac_tap_destroyed", changes.mac_tap_destroyed);
    object->setProperty ("mac_rate_restored", rateToVar (changes.mac_rate_restored));
    object->setProperty ("mac_in_rate_restored", rateToVar (changes.mac_in_rate_restored));
    // An empty string stays a string and only an absent value becomes null, so the two remain
    // distinct when read back.
    object->setProperty ("linux_default_restored",
                         changes.linux_default_restored.has_value() ? juce::var (*changes.linux_default_restored) : juce::var());
    object->setProperty ("inserts_removed", textsToVar (changes.inserts_removed));
    return juce::var (object);
}

bool parseHoldChanges (const juce::var& value, HoldChanges& out, juce::String& error)
{
    if (! value.isObject() || value.getDynamicObject() == nullptr)
    {
        error = "changed: not an object";
        return false;
    }
    // Filled in place of out, so that a failure halfway leaves the caller's record untouched.
    HoldChanges changes;
    // The chain stops at the first failure: with several bad members, the error names the first in
    // this order, not in the order of the text.
    if (! readBool (value, "engine_was_running", changes.engine_was_running, error)
        || ! readText (value, "mode", changes.mode, error) || ! readText (value, "sink_type", changes.sink_type, error)
        || ! readText (value, "sink_key", changes.sink_key, error) || ! readTexts (value, "devices", changes.devices, error)
        || ! readBool (value, "apo_keepalive_closed", changes.apo_keepalive_closed, error)
        || ! readBool (value, "shuttle_released", changes.shuttle_released, error)
        || ! readBool (value, "mac_tap_destroyed", changes.mac_tap_destroyed, error)
        || ! readRate (value, "mac_rate_restored", changes.mac_rate_restored, error)
        || ! readRate (value, "mac_in_rate_restored", changes.mac_in_rate_restored, error))
        return false;

    const auto* dynamic = value.getDynamicObject();
    if (dynamic->hasProperty ("linux_default_restored"))
    {
        // Read here and not through readText, since null is allowed for this member.
        const auto linuxDefault = dynamic->getProperty ("linux_default_restored");
        if (linuxDefault.isString())
            changes.linux_default_restored = linuxDefault.toString();
        else if (! (linuxDefault.isVoid() || linuxDefault.isUndefined()))
        {
            error = "changed.linux_default_restored: not a string or null";
            return false;
        }
    }
    if (! readTexts (value, "inserts_removed", changes.inserts_removed, error))
        return false;
    out = std::move (changes);
    return true;
}
} // namespace RezovErizo::VasqWizard
