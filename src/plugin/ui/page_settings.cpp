#include "plugin/ui/page_settings.h"

#include "common/text/strict_utf8.h"
#include "platform/install_layout.h"

#include <cstdlib>
#include <cstring>

namespace RezovErizo::PageSettings
{
namespace
{
/** The variable's trimmed value, empty when unset or not strict UTF-8. */
juce::String readVariable (const char* name)
{
    const char* value = std::getenv (name);
    if (value == nullptr)
        return {};
    return strictUtf8OrEmpty (value, std::strlen (value)).trim();
}

bool isPrintableAsciiWithoutBlanks (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

/** The variable's value when it is an https address without blanks, else the default. */
juce::String httpsAddress (const char* variable, const char* fallback)
{
    const auto url = readVariable (variable);
    return url.startsWithIgnoreCase ("https://") && url.length() > 8 && isPrintableAsciiWithoutBlanks (url) ? url : juce::String (fallback);
}
} // namespace

juce::File wizardProgram()
{
    const auto path = readVariable (wizardPathVariable);
    if (juce::File::isAbsolutePath (path))
        return juce::File (path);
    // An installed plug-in starts the Ondrel installed with it.
    const auto installed = Platform::InstallLayout::installedProgram (Platform::InstallLayout::wizardProgram);
    return juce::File (installed.empty() ? juce::String (defaultWizardPath) : juce::String::fromUTF8 (installed.c_str()));
}

juce::String productPageUrl()
{
    const auto url = readVariable (productPageVariable);
    return url.isNotEmpty() && isPrintableAsciiWithoutBlanks (url) ? url : juce::String (defaultProductPage);
}

juce::String installerVersionUrl()
{
    return httpsAddress (installerVersionVariable, defaultInstallerVersionUrl);
}

juce::String downloadPageUrl()
{
    return httpsAddress (downloadPageVariable, defaultDownloadPage);
}

juce::String supportEmail()
{
    const auto address = readVariable (supportEmailVariable);
    const auto at = address.indexOfChar ('@');
    const bool plausible = at > 0 && at == address.lastIndexOfChar ('@') && at < address.length() - 1
                           && isPrintableAsciiWithoutBlanks (address) && ! address.containsAnyOf ("<>\"");
    return plausible ? address : juce::String (defaultSupportEmail);
}

juce::String allowedOrigin()
{
    const auto origin = readVariable (allowedOriginVariable);
    const bool fits = origin.isNotEmpty() && origin.length() <= maxAllowedOriginLength && isPrintableAsciiWithoutBlanks (origin);
    return fits ? origin : juce::String (defaultAllowedOrigin);
}
} // namespace RezovErizo::PageSettings
