/*
 * Builds the lock, lease and socket names from the login name, an optional test tag and the
 * runtime folder. Each name is composed in one function, and the paths reuse it, so a change to
 * safeUserName alters the lease and live-lock names together. Where no folder or usable tag
 * exists, the result is empty and the caller has to test for it.
 */
#include "common/wizard_channel/wizard_channel_names.h"

#include "platform/machine_identity.h"
#include "platform/runtime_folder.h"

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <locale.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
/** A C.UTF-8 classification locale of our own, made once; null where the C library has
    none (then no code point above ASCII counts as a letter or digit). */
locale_t utf8ClassificationLocale()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the locale is kept for the life of the process.
    static const locale_t locale = ::newlocale (LC_CTYPE_MASK, "C.UTF-8", (locale_t) 0);
    return locale;
}

bool isAsciiLetterOrDigit (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isLetterOrDigit (juce::juce_wchar c)
{
    if (c < 128)
        return isAsciiLetterOrDigit (c);
    const auto locale = utf8ClassificationLocale();
    return locale != (locale_t) 0 && ::iswalnum_l ((wint_t) c, locale) != 0;
}
} // namespace

// Works on code points, not bytes, so an accented letter is one character: "jan.k" becomes
// "jan_k". Since every character adds one to the result, "unknown" arises only from an empty login
// name.
juce::String safeUserName (const juce::String& loginName)
{
    juce::String safe;
    for (auto p = loginName.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (isLetterOrDigit (c))
            safe += juce::String::charToString (c);
        else
            safe += "_";
    }
    return safe.isEmpty() ? juce::String ("unknown") : safe;
}

juce::String safeUserName()
{
    return safeUserName (Platform::userName());
}

juce::String leaseLockName (const juce::String& testTag)
{
    return "RezovErizo.Wizard.lease." + safeUserName() + (testTag.isNotEmpty() ? "_t" + testTag : juce::String());
}

juce::String liveLockName()
{
    return "RezovErizo.TessalyDesktop.live." + safeUserName();
}

juce::StringArray liveLockCandidatePaths()
{
    const auto name = liveLockName();
    juce::StringArray paths;
    // Drops trailing slashes so that "/run/user/1000/" and "/run/user/1000" give the same path; a
    // lone "/" is kept.
    const auto trimmed = [] (juce::String path) {
        while (path.length() > 1 && path.endsWithChar ('/'))
            path = path.dropLastCharacters (1);
        return path;
    };
    // A relative or empty value is passed over, as it would depend on the working directory.
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        paths.add (trimmed (juce::String::fromUTF8 (runtime)) + "/rezoverizo/" + name);
    const char* tmp = std::getenv ("TMPDIR");
    const auto base = tmp != nullptr && tmp[0] == '/' ? trimmed (juce::String::fromUTF8 (tmp)) : juce::String ("/tmp");
    paths.add (base + "/rezoverizo-" + juce::String ((juce::int64) ::geteuid()) + "/" + name);
    return paths;
}

juce::File liveLockFile()
{
    const auto folder = Platform::runtimeFolderPath();
    return folder.empty() ? juce::File() : juce::File (juce::String::fromUTF8 (folder.c_str())).getChildFile (liveLockName());
}

juce::String wizardSocketPath (const juce::String& testTag)
{
    // Tested before the folder is asked for, so a tag containing "/" or "." never reaches a path.
    if (! isUsableTestTag (testTag))
        return {};
    const auto folder = Platform::runtimeFolderPath();
    if (folder.empty())
        return {};
    const auto name = testTag.isEmpty() ? juce::String ("wizard.sock") : "velko_vasq_wizard_t" + testTag + ".sock";
    return juce::String::fromUTF8 (folder.c_str()) + "/" + name;
}

bool isTestTag (const juce::String& text)
{
    int length = 0;
    // The length rises only for accepted characters, and the 17th ends the loop, so overlong text
    // is not read to its end.
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isAsciiLetterOrDigit (*p) || ++length > maxTestTagLength)
            return false;
    return length > 0;
}

bool isUsableTestTag (const juce::String& testTag)
{
    return testTag.isEmpty() || isTestTag (testTag);
}
} // namespace RezovErizo
