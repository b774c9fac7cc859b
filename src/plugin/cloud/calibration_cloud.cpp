/*
 * Builds the JSON-like records that tell the page about calibration transfers, one for a single
 * transfer and one for the whole list.
 */
#include "plugin/cloud/calibration_cloud.h"

namespace RezovErizo
{
juce::var CalibrationCloud::transferRecord (const juce::String& calibrationId, const juce::String& filePath, const juce::String& phase,
                                            double progress, bool indeterminate, const juce::String& message)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("calibrationId", calibrationId);
    object->setProperty ("filePath", filePath);
    object->setProperty ("phase", phase);
    object->setProperty ("progress", progress);
    object->setProperty ("indeterminate", indeterminate);
    if (message.isNotEmpty())
        object->setProperty ("message", message);
    // The var takes a counted reference to the new object, so nothing here deletes it. Without a
    // message the property is absent rather than an empty string.
    return juce::var (object);
}

juce::var CalibrationCloud::activeTransfersRecord (const juce::Array<juce::var>& transfers, const juce::String& intendedCalibrationId)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("transfers", transfers);
    object->setProperty ("intendedCalibrationId", intendedCalibrationId);
    return juce::var (object);
}
} // namespace RezovErizo
