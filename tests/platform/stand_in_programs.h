#pragma once

// A fresh folder of stand-in programs on PATH for the tests of the services that start a
// desktop program: each stand-in writes its argument count and arguments, one per line, into
// "<name>.args" beside it, so that a test reads back exactly what was started.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace RezovErizo::Platform
{
class StandInProgramsTest : public ::testing::Test
{
protected:
    /** The folder is named from prefix; it is all of PATH, or put ahead of the rest. */
    StandInProgramsTest (const char* prefixToUse, bool keepTheRestOfPath) : prefix (prefixToUse), keepRest (keepTheRestOfPath) {}

    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile (prefix + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_TRUE (folder.createDirectory());
        if (const char* path = std::getenv ("PATH"))
            savedPath = path;
        const auto path = keepRest ? folder.getFullPathName() + ":" + juce::String (savedPath) : folder.getFullPathName();
        ::setenv ("PATH", path.toRawUTF8(), 1);
    }

    void TearDown() override
    {
        ::setenv ("PATH", savedPath.c_str(), 1);
        folder.deleteRecursively();
    }

    /** A stand-in for program; it writes its record through a temporary file, so that a
        record that exists is whole. */
    void install (const juce::String& program)
    {
        const auto record = recordOf (program);
        const auto script = folder.getChildFile (program);
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.getFullPathName()
                                             + ".part\"\n/bin/mv \"" + record.getFullPathName() + ".part\" \"" + record.getFullPathName() + "\"\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));
    }

    juce::File recordOf (const juce::String& program) const { return folder.getChildFile (program + ".args"); }

    /** The argument count and arguments program was started with, waiting for its record. */
    juce::StringArray argumentsOf (const juce::String& program) const
    {
        const auto record = recordOf (program);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (! record.existsAsFile() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        juce::StringArray lines;
        lines.addLines (record.loadFileAsString().trimEnd());
        return lines;
    }

    juce::File folder;

private:
    juce::String prefix;
    bool keepRest;
    std::string savedPath;
};
} // namespace RezovErizo::Platform
