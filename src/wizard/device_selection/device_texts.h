#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The user sentences about devices that could not be opened or were lost, and the words that build them.
    Pure functions; any thread (the device selection calls them on the message thread). */

/** "the input device (Name)" or "the output device"; lower case, to sit inside a sentence. */
juce::String deviceRoleText (bool isInput, const juce::String& name);

/** The text with its first character upper-cased. */
juce::String capitalizeFirst (const juce::String& text);

/** The capitalised subject that opens a device sentence: "The device (Name)" when one device serves both
    sides, else the role text of that side. */
juce::String deviceSubjectText (bool oneDevice, bool isInput, const juce::String& name);

juce::String deviceInUseText (const juce::String& subject);
juce::String deviceNotConnectedText (const juce::String& subject);
/** Ends with " Error Code: " and the code, also when the code is empty. */
juce::String deviceOpenFailedText (const juce::String& subject, const juce::String& errorCode);

/** Why a device could not be opened, as a user sentence. */
enum class DeviceOpenCause
{
    inUse = 1,
    notConnected = 2,
    noExclusiveAccess = 3,
    permissionDenied = 4,
    ownText = 5,  // the extra text is already the sentence
};

/** The sentence of a device-open cause (a DeviceOpenCause value); any other value gives the open-failed
    sentence with the extra text as its error code. */
juce::String deviceAccessDeniedText (int cause, const juce::String& subject, const juce::String& extra);

/** "a, b or c"; one item alone; nothing for none. */
juce::String joinWithOr (const juce::StringArray& items);

/** A rate as the page's labels show it: kilohertz with up to three decimals, trailing zeros and point
    dropped ("44.1 kHz", "48 kHz"; 47999.9 rounds to "48 kHz"). */
juce::String formatKilohertz (double hz);

/** The sentence about two devices that cannot run at one rate. Rates within 1 Hz are the same.
    onSampleRateCheck 1: shown on the Sample Rate Check page (ends with "."); anything else asks to select
    the output device again. sessionHz, switchHz, attemptedHz: the first above 0 is the rate both should
    run at when they already share one. */
juce::String sampleRateMismatchText (const std::vector<double>& commonRates, bool noCommonRate, int onSampleRateCheck,
                                     double inputHz, double outputHz, double sessionHz, double attemptedHz,
                                     double switchHz);

/** The terms of a device loss, in the order the loss reports list them: "output_moved input_moved …", or
    "none". */
juce::String deviceLossReasonText (bool outputMoved, bool inputMoved, bool pairInputGone, bool selectedOutputGone,
                                   bool streamStopped, bool inputSilent);
} // namespace RezovErizo::Wizard
