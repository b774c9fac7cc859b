#pragma once

#include <juce_core/juce_core.h>

namespace velko::vasq
{
/** What a look at the wizard's lease file found. */
enum class LeaseProbe : int
{
    held = 0,    // a process holds the write lock: the wizard is measuring
    free = 1,    // no file, or nobody holds the lock
    unknown = 2, // the file could not be opened or tested
};

/** "wizard.lease", or "wizard_t" + tag + ".lease" with a test tag, in the shared folder: the file
    the wizard locks (the wizard's own naming, so both ends agree). */
juce::File wizardLeaseFile (const juce::File& sharedFolder, const juce::String& testTag);

/** Tests the lease file's write lock with F_GETLK, never taking it and never creating the file;
    a symbolic link is not followed. Any thread. */
LeaseProbe probeWizardLease (const juce::File& leaseFile);
} // namespace velko::vasq
