// libFuzzer target: bytes as a saved plug-in state blob: the check that comes before JUCE
// reads it, then the value tree, the calibration identity and auto-load settings it
// carries, and its JSON properties through the strict reader and the user EQ, as a
// session restore reads them.
#include "common/text/strict_json.h"
#include "common/text/value_tree_blob.h"
#include "fuzz_require.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/engine/user_eq/user_input_eq.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo;

    if (! isReadableValueTreeBlob (data, size))
        return 0; // refused before JUCE reads it (setStateInformation)

    const auto state = juce::ValueTree::readFromData (data, size);
    require (state.isValid());

    (void) ConfigurationManager::readStateIdentity (state);
    (void) ConfigurationManager::AutoLoadSettings::fromValueTree (
        state.getChildWithName (ConfigurationManager::AutoLoadSettings::treeType));

    static UserInputEQ eq;
    for (int i = 0; i < state.getNumProperties(); ++i)
    {
        const auto text = state.getProperty (state.getPropertyName (i)).toString();
        (void) parseStrictJsonOrVoid (text);
        eq.setStateJsonIfChanged (text, false);
    }
    return 0;
}
