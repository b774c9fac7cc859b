#include "wizard/shell/wizard_neighbours.h"

#include "platform/crypto.h"

namespace RezovErizo::Wizard
{
juce::String UploadManager::userEmailHash (const juce::String& email)
{
    const auto normalised = email.trim().toLowerCase();
    if (normalised.isEmpty())
        return {};
    const auto digest = Platform::sha256OfUtf8 (normalised);
    return juce::String::toHexString (digest.getData(), static_cast<int> (digest.getSize()), 0).toLowerCase();
}
} // namespace RezovErizo::Wizard
