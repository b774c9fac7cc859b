/*
 * Compares, prints and builds the keys under which resident engines are stored and looked up. A
 * key built from a convolver's facts matches a requested key only if the convolver was prepared
 * exactly as requested.
 */
#include "plugin/residency/resident_engine_key.h"

namespace RezovErizo
{
bool ResidentEngineKey::operator== (const ResidentEngineKey& other) const noexcept
{
    // Plain == on doubles: exact, and false whenever either rate is a NaN.
    return sampleRate == other.sampleRate
        && blockSize == other.blockSize
        && engineKind == other.engineKind
        && latencyQ == other.latencyQ
        && hybridMode == other.hybridMode
        && channels == other.channels
        && uuid == other.uuid
        && device == other.device;
}

// The rate is rounded to six decimals, so 48000 prints as 48000.000000 and two rates that differ
// by less can print alike. Compare keys with ==, not by this text.
juce::String ResidentEngineKey::describe() const
{
    return uuid + "@" + juce::String (sampleRate, 6) + "/" + juce::String (blockSize) + "/" + device + "/" + juce::String (numberOf (engineKind))
         + "/" + juce::String (latencyQ) + "/" + juce::String (numberOf (hybridMode)) + "/" + juce::String (channels);
}

ResidentEngineKey residentKeyFromFacts (const juce::String& uuid, const PreparedConvolverFacts& facts)
{
    ResidentEngineKey key;
    key.uuid = uuid;
    key.sampleRate = facts.sampleRate;
    key.blockSize = facts.blockSize;
    key.device = facts.device;
    key.engineKind = facts.acceleratorKind;
    // The facts use other names for two fields: acceleratorKind fills engineKind, and
    // latencyAllowanceBlocks fills latencyQ.
    key.latencyQ = facts.latencyAllowanceBlocks;
    key.channels = facts.numChannels;
    key.hybridMode = facts.hybridMode;
    return key;
}
} // namespace RezovErizo
