#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The salts of the sign-in file's keys. Every program that shares the file must use
    the same values; a file written with other values does not read. Each can be
    overridden by its environment variable (a non-empty value), so that a
    distribution can choose its own without a rebuild. */
inline constexpr const char* defaultAuthFileSalt = "_QorvenStashKey_v3_";         // current format
inline constexpr const char* defaultPreviousAuthFileSalt = "_QorvenStashKey_v2_"; // read for migration
inline constexpr const char* defaultFirstAuthFileSalt = "_QorvenPlinthSalt_1986"; // read for migration

inline constexpr const char* authFileSaltVariable = "REZOVERIZO_AUTH_SALT";
inline constexpr const char* previousAuthFileSaltVariable = "REZOVERIZO_AUTH_SALT_PREVIOUS";
inline constexpr const char* firstAuthFileSaltVariable = "REZOVERIZO_AUTH_SALT_FIRST";

struct AuthFileSalts
{
    juce::String current;
    juce::String previous;
    juce::String first;
};

/** The salts in effect, read on every call; safe from any thread. */
AuthFileSalts authFileSalts();
} // namespace RezovErizo::Wizard
