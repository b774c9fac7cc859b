#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace velko::vasq
{
/** Tessaly Desktop's command line: how the options are found in the launch's tokens, where
    the settings and the self-test report lie, which launches may run beside a running
    instance, and the start-up lines about the CPU options. Plain functions; any thread (the
    working directory is read where a relative path is resolved).

    Options are whole tokens, matched case-sensitively; only an option's first occurrence
    counts. */
namespace commandline
{
inline constexpr const char* versionLine = "Tessaly Desktop " REZOVERIZO_VASQ_VERSION;
inline constexpr const char* testTagRefusal = "--wizard-test-tag: not [A-Za-z0-9]{1,16}, ignored: ";

/** The launch's text split at blanks, line feeds, carriage returns and tabs, with the double
    quote as quote character; a quoted token loses its quotes (the launcher quotes an argument
    that holds a blank). */
juce::StringArray tokenize (const juce::String& commandLine);

/** The tokens as UTF-8 byte strings, for the CPU options. */
std::vector<std::string> utf8Tokens (const juce::StringArray& tokens);

bool has (const juce::StringArray& tokens, const char* option);

/** The token after the first one equal to name, whatever it looks like; empty when name is
    absent or last. */
juce::String tokenAfter (const juce::StringArray& tokens, const juce::String& name);

/** The first argument that is name, or starts with name + "=", decides: name alone takes the
    next argument unless there is none or it starts with "--" (then value is empty); the "="
    form takes the rest. False with an empty value when neither is there. */
bool findOptionValue (const std::vector<std::string>& arguments, const std::string& name, std::string& value);

/** --settings' path taken from the working directory, else the default settings file. */
juce::File settingsFileFromArgs (const juce::StringArray& tokens, const juce::File& defaultSettingsFile);

/** atoi of --selftest's value: 0 when absent or not a number. */
int selfTestSeconds (const juce::StringArray& tokens);

/** --selftest-report's path from the working directory, else "selftest.json" beside the
    settings file. */
juce::File selfTestReportFile (const juce::StringArray& tokens, const juce::File& settingsFile);

/** The launches that run as a process of their own beside a running instance: the one-shot
    options, and a self-test with a settings file other than the default one. Every other
    launch hands its command line to the running instance. */
bool moreThanOneInstanceAllowed (const juce::StringArray& tokens, const juce::File& defaultSettingsFile);

/** Telemetry runs only when none of the one-shot options nor --selftest is among the tokens
    (also a --selftest that gives a normal run). */
bool telemetryWanted (const juce::StringArray& tokens);

/** Every launch but the one-shot options (--version, --insert, --restore-audio-default,
    --uninstall-cleanup) shows a window, a self-test too, and so needs a display. */
bool needsDisplay (const juce::StringArray& tokens);

/** The start-up lines of --dsp-cpus and --other-cpus for cpuCount CPUs: the overall line, then
    each refused option's line; nothing when neither option is present. No affinity is ever
    applied here. */
juce::StringArray cpuOptionLines (const std::vector<std::string>& arguments, int cpuCount);

/** The line a second launch's CPU options give; empty when it carries neither. */
juce::String secondLaunchCpuLine (const juce::StringArray& tokens);
} // namespace commandline
} // namespace velko::vasq
