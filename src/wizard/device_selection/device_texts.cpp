#include "wizard/device_selection/device_texts.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* productName = "the Ondrel";
} // namespace

juce::String deviceRoleText (bool isInput, const juce::String& name)
{
    const juce::String role = juce::String ("the ") + (isInput ? "input" : "output") + " device";
    return name.isEmpty() ? role : role + " (" + name + ")";
}

juce::String capitalizeFirst (const juce::String& text)
{
    if (text.isEmpty())
        return text;
    return text.substring (0, 1).toUpperCase() + text.substring (1);
}

juce::String deviceSubjectText (bool oneDevice, bool isInput, const juce::String& name)
{
    if (! oneDevice)
        return capitalizeFirst (deviceRoleText (isInput, name));
    return capitalizeFirst (name.isEmpty() ? juce::String ("the device") : "the device (" + name + ")");
}

juce::String deviceInUseText (const juce::String& subject)
{
    return subject + " is in use by another application. Close other applications, then try again."
           + " If the problem persists, restart your computer.";
}

juce::String deviceNotConnectedText (const juce::String& subject)
{
    return subject + " is not connected. Check its connection, then try again.";
}

juce::String deviceOpenFailedText (const juce::String& subject, const juce::String& errorCode)
{
    return subject + " could not be opened. Restart your computer, then try again."
           + " If the problem persists, please contact support." + " Error Code: " + errorCode;
}

juce::String deviceAccessDeniedText (int cause, const juce::String& subject, const juce::String& extra)
{
    switch (static_cast<DeviceOpenCause> (cause))
    {
        case DeviceOpenCause::inUse: return deviceInUseText (subject);
        case DeviceOpenCause::notConnected: return deviceNotConnectedText (subject);
        case DeviceOpenCause::noExclusiveAccess:
            return subject
                   + " does not allow exclusive access. Enable exclusive mode for it in Windows sound settings, then try again.";
        case DeviceOpenCause::permissionDenied:
            return subject + " could not be opened because " + productName
                   + " lacks permission to use it. Check the device's permissions, then try again.";
        case DeviceOpenCause::ownText: return extra;
    }
    return deviceOpenFailedText (subject, extra);
}

juce::String joinWithOr (const juce::StringArray& items)
{
    if (items.size() <= 1)
        return items.joinIntoString ({});
    juce::StringArray head (items);
    head.remove (head.size() - 1);
    return head.joinIntoString (", ") + " or " + items[items.size() - 1];
}

juce::String deviceLossReasonText (bool outputMoved, bool inputMoved, bool pairInputGone, bool selectedOutputGone,
                                   bool streamStopped, bool inputSilent)
{
    const std::pair<bool, const char*> terms[] = {
        { outputMoved, "output_moved" },           { inputMoved, "input_moved" },
        { pairInputGone, "pair_input_gone" },      { selectedOutputGone, "selected_output_gone" },
        { streamStopped, "stream_stopped" },       { inputSilent, "input_silent" },
    };
    juce::StringArray words;
    for (const auto& [set, word] : terms)
        if (set)
            words.add (word);
    return words.isEmpty() ? juce::String ("none") : words.joinIntoString (" ");
}
} // namespace RezovErizo::Wizard
