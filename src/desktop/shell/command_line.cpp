/*
 * Splits a launch's text into tokens and answers questions about them, keeping no state between
 * calls. The path, self-test and launch-kind functions look for whole tokens through has and
 * tokenAfter. The CPU options go through findOptionValue instead, which works on UTF-8 strings and
 * also accepts the "=" form. cpuOptionLines passes each CPU value to parseCpuList and turns the
 * outcome into log text.
 */
#include "desktop/shell/command_line.h"

#include "desktop/shell/cpu_list.h"

#include <cstdlib>

namespace velko::vasq::commandline
{
juce::StringArray tokenize (const juce::String& commandLine)
{
    juce::StringArray tokens;
    tokens.addTokens (commandLine, " \n\r\t", "\"");
    // Blank tokens are removed while the quotes are still on, so an argument written as ""
    // survives and becomes an empty token that keeps its place as an option's value.
    tokens.removeEmptyStrings (true);
    // addTokens leaves the quotes in the tokens. The length test spares a lone quote character,
    // which both starts and ends with one.
    for (auto& token : tokens)
        if (token.length() >= 2 && token.startsWithChar ('"') && token.endsWithChar ('"'))
            token = token.substring (1, token.length() - 1);
    return tokens;
}

std::vector<std::string> utf8Tokens (const juce::StringArray& tokens)
{
    std::vector<std::string> out;
    out.reserve ((std::size_t) tokens.size());
    for (const auto& token : tokens)
        out.push_back (token.toStdString());
    return out;
}

bool has (const juce::StringArray& tokens, const char* option)
{
    return tokens.contains (option, false);
}

juce::String tokenAfter (const juce::StringArray& tokens, const juce::String& name)
{
    const int at = tokens.indexOf (name, false);
    return at >= 0 && at + 1 < tokens.size() ? tokens[at + 1] : juce::String();
}

bool findOptionValue (const std::vector<std::string>& arguments, const std::string& name, std::string& value)
{
    value.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];
        if (argument == name)
        {
            // rfind from 0 tests just the beginning. "-1" is taken as a value, while in
            // "--dsp-cpus --other-cpus 2" the first option gets an empty one.
            if (i + 1 < arguments.size() && arguments[i + 1].rfind ("--", 0) != 0)
                value = arguments[i + 1];
            return true;
        }
        // The "=" must follow the name directly, so a longer option with the same prefix does not
        // match. "--dsp-cpus=0-3" has it at index 10 and yields "0-3"; "--dsp-cpus=" yields an
        // empty value and still counts as found.
        if (argument.size() > name.size() && argument.compare (0, name.size(), name) == 0 && argument[name.size()] == '=')
        {
            value = argument.substr (name.size() + 1);
            return true;
        }
    }
    return false;
}

juce::File settingsFileFromArgs (const juce::StringArray& tokens, const juce::File& defaultSettingsFile)
{
    const auto path = tokenAfter (tokens, "--settings");
    // getChildFile returns an absolute path as it is, so the working directory matters just for
    // relative ones.
    return path.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (path) : defaultSettingsFile;
}

int selfTestSeconds (const juce::StringArray& tokens)
{
    // atoi stops at the first character that is not a digit, so "10s" gives 10.
    return std::atoi (tokenAfter (tokens, "--selftest").toRawUTF8());
}

juce::File selfTestReportFile (const juce::StringArray& tokens, const juce::File& settingsFile)
{
    const auto path = tokenAfter (tokens, "--selftest-report");
    return path.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (path)
                             : settingsFile.getSiblingFile ("selftest.json");
}

bool moreThanOneInstanceAllowed (const juce::StringArray& tokens, const juce::File& defaultSettingsFile)
{
    if (has (tokens, "--insert") || has (tokens, "--version") || has (tokens, "--restore-audio-default")
        || has (tokens, "--uninstall-cleanup"))
        return true;
    // Full paths are compared because --settings may reach the default file by a relative path;
    // that launch, or one whose --settings has no value, gives false.
    return has (tokens, "--selftest") && has (tokens, "--settings")
        && settingsFileFromArgs (tokens, defaultSettingsFile).getFullPathName() != defaultSettingsFile.getFullPathName();
}

bool telemetryWanted (const juce::StringArray& tokens)
{
    for (const char* option : { "--version", "--insert", "--restore-audio-default", "--uninstall-cleanup", "--selftest" })
        if (has (tokens, option))
            return false;
    return true;
}

bool needsDisplay (const juce::StringArray& tokens)
{
    for (const char* option : { "--version", "--insert", "--restore-audio-default", "--uninstall-cleanup" })
        if (has (tokens, option))
            return false;
    return true;
}

juce::StringArray cpuOptionLines (const std::vector<std::string>& arguments, int cpuCount)
{
    struct Option
    {
        const char* name;
        bool present = false;
        std::vector<int> list;
        std::string errorLine;
    };
    Option options[] = { { "--dsp-cpus", false, {}, {} }, { "--other-cpus", false, {}, {} } };
    for (auto& option : options)
    {
        std::string value;
        option.present = findOptionValue (arguments, option.name, value);
        std::string error;
        // An option without a value arrives as empty text and is refused. Refusal also empties the
        // list, so the overall line shows "none" for it.
        if (option.present && ! parseCpuList (value, cpuCount, option.list, error))
            option.errorLine = std::string ("cpu affinity: ") + option.name + " '" + cpuOptionDisplayText (value)
                             + "' ignored: " + error;
    }
    juce::StringArray lines;
    if (! options[0].present && ! options[1].present)
        return lines;

    const auto shown = [] (const Option& option) {
        return option.list.empty() ? std::string ("none") : formatCpuList (option.list);
    };
    // With 8 CPUs, "--dsp-cpus 0,1,3 --other-cpus 9" gives "dsp=0-1,3, other=none" here, then a
    // line refusing CPU 9.
    lines.add (juce::String::fromUTF8 (("cpu affinity: dsp=" + shown (options[0]) + ", other=" + shown (options[1])
                                        + " -- CPU pinning is not applied on this system: nothing applied")
                                           .c_str()));
    for (const auto& option : options)
        if (! option.errorLine.empty())
            lines.add (juce::String::fromUTF8 (option.errorLine.c_str()));
    return lines;
}

juce::String secondLaunchCpuLine (const juce::StringArray& tokens)
{
    const auto arguments = utf8Tokens (tokens);
    std::string value;
    // Presence alone decides; the value is not parsed, so a malformed list gives the same line.
    if (! findOptionValue (arguments, "--dsp-cpus", value) && ! findOptionValue (arguments, "--other-cpus", value))
        return {};
    return "cpu affinity: --dsp-cpus / --other-cpus on a second launch are ignored (they apply to the running "
           "process at its start); restart Vasq with them";
}
} // namespace velko::vasq::commandline
