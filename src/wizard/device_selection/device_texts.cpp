/*
 * Composes the user-facing sentences about devices that fail to open, disagree on sample rate or
 * are lost. Small builders make the subject, the rate labels and the "a, b or c" lists, and the
 * larger functions put them into full sentences. Nothing is stored between calls: each result
 * depends on the arguments alone. Callers of the in-use, not-connected and open-failed texts pass
 * a subject that is already capitalised, since it opens the sentence.
 */
#include "wizard/device_selection/device_texts.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Used in the middle of a sentence, which is why it carries its own lower-case article.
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
    // Only the first character changes, so a device name later in the text keeps its own casing.
    return text.substring (0, 1).toUpperCase() + text.substring (1);
}

juce::String deviceSubjectText (bool oneDevice, bool isInput, const juce::String& name)
{
    // With two devices the side must be named, giving "The input device (Mic)"; one shared device
    // is just "The device (Mic)", and isInput is ignored.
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
    // The switch has no default on purpose of the fallthrough: a number outside the enum, such as
    // 9, matches no case and reaches the open-failed sentence after it, with extra as the error
    // code.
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
        // The subject is ignored here; extra must already be a complete sentence.
        case DeviceOpenCause::ownText: return extra;
    }
    return deviceOpenFailedText (subject, extra);
}

juce::String joinWithOr (const juce::StringArray& items)
{
    if (items.size() <= 1)
        return items.joinIntoString ({});
    // Works on a copy because the last item has to be taken off: 44.1, 48, 96 becomes the head
    // "44.1, 48" followed by " or 96".
    juce::StringArray head (items);
    head.remove (head.size() - 1);
    return head.joinIntoString (", ") + " or " + items[items.size() - 1];
}

juce::String formatKilohertz (double hz)
{
    auto text = juce::String (hz / 1000.0, 3);
    // 44100 gives "44.100" and then "44.1"; 48000 gives "48.000", then "48." and finally "48".
    // Trimming only when there is a point protects whole numbers, where "100" would otherwise
    // shrink to "1".
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    // A tiny negative rate such as -0.1 Hz rounds to "-0.000" and is trimmed to "-0"; the sign is
    // dropped here.
    if (text == "-0")
        text = "0";
    return text + " kHz";
}

juce::String sampleRateMismatchText (const std::vector<double>& commonRates, bool noCommonRate, int onSampleRateCheck,
                                     double inputHz, double outputHz, double sessionHz, double attemptedHz,
                                     double switchHz)
{
    const auto near = [] (double a, double b) { return std::abs (a - b) <= 1.0; };
    const juce::String ending = onSampleRateCheck == 1 ? "." : ", then select the output device again.";
    const juce::String noCompatibleRates =
        "The input and output devices have no compatible sampling rates. Please use a different device.";
    // The negated comparisons also catch NaN, which a plain "<= 0.0" would let through. An unknown
    // rate on either side is thus answered like having no common rate.
    if (! (inputHz > 0.0) || ! (outputHz > 0.0) || noCommonRate)
        return noCompatibleRates;

    if (near (inputHz, outputHz))
    {
        // Both devices already agree, so the conflict is with a third rate. With both at 44100, no
        // session rate and switchHz 48000, the text asks to set both to 48 kHz. If the target is
        // missing or equals the current rate, there is nothing to suggest and the
        // no-compatible-rates text is used.
        const double target = sessionHz > 0.0 ? sessionHz : (switchHz > 0.0 ? switchHz : attemptedHz);
        if (target > 0.0 && ! near (target, outputHz))
            return "The input and output devices are running at " + formatKilohertz (outputHz)
                   + ", but this measurement is at " + formatKilohertz (target) + ". Set both to "
                   + formatKilohertz (target) + ending;
        return noCompatibleRates;
    }

    juce::String choice = "the same sample rate";
    // Rates 44100 and 48000 give "a shared rate (44.1 kHz or 48 kHz)"; an empty list keeps the
    // general wording, as no rate can be named.
    if (! commonRates.empty())
    {
        juce::StringArray rates;
        for (const double rate : commonRates)
            rates.add (formatKilohertz (rate));
        choice = "a shared rate (" + joinWithOr (rates) + ")";
    }
    return "The input and output devices are running at incompatible sample rates (" + formatKilohertz (inputHz)
           + " in / " + formatKilohertz (outputHz) + " out). Set both to " + choice + ending;
}

juce::String deviceLossReasonText (bool outputMoved, bool inputMoved, bool pairInputGone, bool selectedOutputGone,
                                   bool streamStopped, bool inputSilent)
{
    // The order of this table is the order of the words in the result, whatever happened first: a
    // stopped stream and a moved output give "output_moved stream_stopped".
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
