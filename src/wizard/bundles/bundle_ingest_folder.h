#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Where a measurement bundle is expanded: the folder of one plain name inside
    "BundleIngest" under the wizard's temporary root (sessionTemporaryRoot). The name
    comes from a bundle, so nothing but a single plain folder name is accepted.

    File system only: any thread. */

/** One name: not empty, not ".", and without "/", "\\", ".." or control characters. */
bool isPlainBundleFolderName (const juce::String& name);

/** The folder for that name under root, or juce::File() when the name is not plain. */
juce::File bundleIngestFolder (const juce::File& root, const juce::String& name);

/** Removes the expanded bundle of that name: only when the name is plain, the root and
    its "BundleIngest" are real folders of this user, and the entry exists. A symbolic
    link in its place goes as a link; nothing below it is followed. True when something
    was removed. */
bool removeBundleIngestFolder (const juce::File& root, const juce::String& name);
} // namespace RezovErizo::Wizard
