#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The wizard's per-user temporary root, "RezovErizoWizard" in the private cache folder
    (Platform::NamedFolder::Cache): the capture sessions ("Sessions" / session id) and
    the expanded bundles ("BundleIngest" / name) live there. Not created here: writers
    make it with Platform::makePrivateFolder. */
juce::File sessionTemporaryRoot();

/** Clears what earlier runs left under the root: the legacy folders "Positions",
    "Envelopes", "Arrivals" and "Geo" always, and the children of "BundleIngest" and
    of "Sessions" (except the one named sessionId, when that is not empty) whose
    modification time is more than 21 days before nowMs; a child whose status cannot be
    read counts as old. Nothing happens unless the root is a real folder of this user,
    which is then made 0700. Deletes never follow symbolic links; failures are ignored.

    File system only: runs on any thread (the controller runs it on a thread of its own
    at start). */
void runSessionHousekeeping (const juce::File& root, const juce::String& sessionId, juce::int64 nowMs);

/** Children of "Sessions" and "BundleIngest" older than this go. */
inline constexpr juce::int64 sessionFolderMaximumAgeMs = 1814400000; // 21 days
} // namespace RezovErizo::Wizard
