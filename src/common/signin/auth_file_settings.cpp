/*
 * Picks each of the sign-in file's three salts separately, from its environment variable or else
 * the built-in default.
 */
#include "common/signin/auth_file_settings.h"

#include <cstdlib>

namespace RezovErizo::Wizard
{
namespace
{
juce::String settingOr (const char* variable, const char* fallback)
{
    const char* value = std::getenv (variable);
    return value != nullptr && value[0] != 0 ? juce::String::fromUTF8 (value) : juce::String (fallback);
}
} // namespace

AuthFileSalts authFileSalts()
{
    // The order follows AuthFileSalts: current, previous, first; a swap would still compile.
    return { settingOr (authFileSaltVariable, defaultAuthFileSalt),
             settingOr (previousAuthFileSaltVariable, defaultPreviousAuthFileSalt),
             settingOr (firstAuthFileSaltVariable, defaultFirstAuthFileSalt) };
}
} // namespace RezovErizo::Wizard
