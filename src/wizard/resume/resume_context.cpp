/*
 * Builds the payloads that tell the page about a resumed measurement and sends them through a push
 * function the caller supplies. The resume record becomes one flat object and each stored position
 * becomes an object of its own. The functions keep no state, so a change to the record or the
 * positions reaches the page only with another push.
 */
#include "wizard/resume/resume_context.h"

namespace RezovErizo::Wizard
{
namespace
{
/** Void until the first element, so an empty list goes to the page as null. */
template <typename List, typename Convert>
juce::var listOrNull (const List& list, Convert convert)
{
    // juce::var::append turns a void var into an array on its first call, which is why nothing is
    // set up here.
    juce::var array;
    for (const auto& element : list)
        array.append (convert (element));
    return array;
}
} // namespace

juce::var resumeStatePayload (const ResumeContext& context)
{
    // The object is reference-counted and held by a bare pointer until the var at the end takes it
    // over, so an early return in between would leak it.
    auto* state = new juce::DynamicObject();
    state->setProperty ("mode", context.mode);
    state->setProperty ("originalMeasurementId", context.originalMeasurementId);
    state->setProperty ("newMeasurementId", context.newMeasurementId);
    state->setProperty ("baseName", context.baseName);
    state->setProperty ("originalDeviceName", context.originalDeviceName);
    state->setProperty ("originalInputDeviceName", context.originalInputDeviceName);
    state->setProperty ("originalOutputDeviceName", context.originalOutputDeviceName);
    state->setProperty ("originalDeviceUid", context.originalDeviceUid);
    state->setProperty ("originalInputDeviceUid", context.originalInputDeviceUid);
    state->setProperty ("originalOutputDeviceUid", context.originalOutputDeviceUid);
    state->setProperty ("originalDriver", context.originalDriver);
    // The two names are not compared: the same name stored for input and output still gives
    // "split", while an input name alone gives "duplex".
    const bool split = context.originalInputDeviceName.isNotEmpty() && context.originalOutputDeviceName.isNotEmpty();
    state->setProperty ("originalTopology", split ? "split" : "duplex");
    state->setProperty ("expectedSampleRate", context.expectedSampleRate);
    state->setProperty ("expectedInputCount", context.expectedInputCount);
    state->setProperty ("expectedOutputCount", context.expectedOutputCount);
    state->setProperty ("existingFileCount", context.existingFileCount);
    state->setProperty ("preflightMicInputKnown", context.preflightMicInputKnown);
    state->setProperty ("preflightMicGainKnown", context.preflightMicGainKnown);
    // The page finds no such property at all when the value is empty, rather than an empty text.
    if (context.preflightCalMic.isNotEmpty())
        state->setProperty ("preflightCalMic", context.preflightCalMic);
    return juce::var (state);
}

juce::var resumePositionsPayload (const juce::Array<RecordedPosition>& positions)
{
    return listOrNull (positions, [] (const RecordedPosition& position) {
        auto* object = new juce::DynamicObject();
        // This is the display index, the number by which a download request from the page is
        // matched to its position.
        object->setProperty ("index", position.displayIndex);
        object->setProperty ("stableId", position.stableId);
        object->setProperty ("type", position.type);
        object->setProperty ("imported", position.imported);
        // A position without channels has a count of 0 here, while its "channelIndices" is null.
        object->setProperty ("channelCount", position.channels.size());
        object->setProperty ("channelIndices", listOrNull (position.channels, [] (int channel) { return juce::var (channel); }));
        // The order matters: a name's place in this list is the channel ordinal with which a
        // download asks for it.
        object->setProperty ("wav_filenames", listOrNull (position.uploadNames, [] (const juce::String& name) { return juce::var (name); }));
        return juce::var (object);
    });
}

juce::String pageTextForLog (const juce::String& text) { return text.replace ("\r", "\\r").replace ("\n", "\\n"); }

void pushResumeState (const ResumeContext& context, const PagePush& push) { push ("onResumeState", resumeStatePayload (context)); }

void pushResumePositions (const juce::Array<RecordedPosition>& positions, const PagePush& push)
{
    push ("onResumePositions", resumePositionsPayload (positions));
}
} // namespace RezovErizo::Wizard
