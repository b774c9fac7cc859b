#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class RezovErizoProcessor;

namespace RezovErizo
{
/** The page's small jobs for its shell: volume and bypass, a full state push, external
    links, the calibration unload and its failure banner, starting the measurement wizard,
    the trace functions and the host-key functions. Each runs on the message thread,
    reads only the arguments it was given (a missing or wrong-typed one changes nothing
    or reads as JUCE's conversion of it), and completes once: with no value, or with the
    result the function names. */
namespace PageUtilityNatives
{
using Completion = std::function<void (juce::var)>;
using Args = juce::Array<juce::var>;

/** The text the page shows on its calibration status line when the wizard is missing. */
inline constexpr const char* wizardMissingText = "Ondrel not found. Please reinstall Tessaly.";
/** The page event that shows a warning on that status line ({message}). */
inline constexpr const char* statusWarningEvent = "onCalibrationStatusWarning";
/** setVolume's range: -80 dB to about +12 dB. */
inline constexpr float minVolumeGain = 0.0001f;
inline constexpr float maxVolumeGain = 4.0f;

/** (gain): the volume as a linear gain, kept within minVolumeGain ... maxVolumeGain (and
    unity while the gain limit is on), as a user change. */
void setVolume (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** (on): bypass on or off within a host change gesture, as a user change. */
void setBypass (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** The open editor pushes the whole state. */
void getState (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** (url): true when the link guard allowed and opened the address. */
void openUrl (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** Forgets the calibration that could not be found and pushes the state. */
void clearCalibrationLoadFailure (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
void unloadCalibration (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** With an open editor: starts the wizard, or, when it cannot be started, shows
    wizardMissingText on the page and hands the product page to the link guard. */
void launchWizard (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** The trace functions: the plug-in has nowhere to write their lines. */
void trace (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** (bits): keeps the low four bits in the host-window record. */
void setHostKeyState (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
/** false: no host accelerator hook and no key forwarding on this platform. */
void hasHostAcceleratorHook (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
void forwardKeyToHost (RezovErizoProcessor& processor, const Args& args, const Completion& completion);
} // namespace PageUtilityNatives
} // namespace RezovErizo
