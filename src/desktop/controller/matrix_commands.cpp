// The page's routing-cell and output-matrix calls and the window's meter reading.

#include "desktop/controller/vasq_controller.h"

#include "desktop/audio/engine.h"

namespace velko::vasq
{
// Sets one routing cell, stores the matrix under the current sink's key and reconsiders the tap.
// Returns false, with nothing changed, for a cell outside the matrix.
bool VasqController::setMatrixCell (int row, int column, std::uint8_t on)
{
    if (engine.state().sinkKey.isEmpty()) // no graph was built yet: there is no key to store under
        return false;
    if (row < 0 || column < 0 || row >= inputMatrix.numRows() || column >= inputMatrix.numColumns())
        return false;
    inputMatrix.setCell (row, column, on != 0); // publishes to the audio thread
    Settings::setMatrixFor (settings, engine.state().sinkKey, inputMatrix.toSettingsVar());
    saveSettings (true);

    engine.setHardwareInputKeepAwake (settings.hwInput.enabled && settings.hwInput.id.isNotEmpty());
    // Each edit sets the deadline anew or cancels it: a cell switched on at 1000 ms makes a
    // restart due at 1500, and switching it off at 1200 sets 0 if the need is gone.
    tapRestartDueMs = updateTapNeed() ? now() + 500 : 0;
    if (onStateChanged)
        onStateChanged();
    return true;
}

// Stores the output matrix only where it differs from the preset of the same shape. A matching one
// has its entry removed, and applyStoredMatrices() then falls back to that preset.
void VasqController::storeOutputMatrix()
{
    RoutingMatrix preset ({}, 0);
    preset.setShape (outputMatrix.getRows(), outputMatrix.getColumnLabels(), outputMatrix.getColumnIdPrefix());
    preset.applyPreset (false, false);
    bool same = preset.numRows() == outputMatrix.numRows() && preset.numColumns() == outputMatrix.numColumns();
    for (int r = 0; same && r < preset.numRows(); ++r)
        for (int c = 0; same && c < preset.numColumns(); ++c)
            same = preset.cell (r, c) == outputMatrix.cell (r, c);

    const juce::String key = engine.state().sinkKey.isEmpty() ? juce::String ("|") : engine.state().sinkKey;
    if (! same)
    {
        if (! settings.matricesOut.isObject())
            settings.matricesOut = juce::var (new juce::DynamicObject());
        settings.matricesOut.getDynamicObject()->setProperty (key, outputMatrix.toSettingsVar());
    }
    else if (auto* stored = settings.matricesOut.getDynamicObject())
        stored->removeProperty (key);
    saveSettings (true);
}

std::vector<float> VasqController::takeMeterPeaks()
{
    std::vector<float> peaks ((size_t) inputMatrix.numRows(), 0.0f);
    if (! engine.state().running)
        return peaks;
    auto taken = engine.takeMeterPeaks();
    // A count that does not fit the matrix's rows is dropped, and the caller gets zeros, one per
    // row.
    if (taken.size() == peaks.size())
        peaks = std::move (taken);
    return peaks;
}
} // namespace velko::vasq
