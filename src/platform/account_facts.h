#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Platform
{
/** The facts about this computer and account that diagnostics leave out or describe
    (on macOS: the home folder of NSHomeDirectory, gethostname and the sysctl
    machdep.cpu.brand_string; here the password database, gethostname and
    /proc/cpuinfo). Safe from any thread. */

/** The effective user's home folder as the password database gives it (`pw_dir`), else $HOME; empty when neither. */
juce::String accountHomeFolder();

/** The computer's host name (gethostname); empty when it cannot be read. */
juce::String hostName();

/** The processor's brand text: the first "model name" line of /proc/cpuinfo; empty when there is none. */
juce::String cpuBrandString();

/** The machine's hardware architecture as uname(2) gives it ("x86_64"); empty when it cannot be read. */
juce::String machineArchitecture();

/** The "model name" value of a /proc/cpuinfo text (the first such line), trimmed; empty when there is none. */
juce::String cpuModelNameOfCpuInfo (const juce::String& cpuInfoText);
} // namespace RezovErizo::Platform
