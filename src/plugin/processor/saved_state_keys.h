#pragma once

namespace RezovErizo
{
/** The root properties of the saved plug-in state ("RezovErizoState"), in the order
    the writer sets them; the calibration properties and the "AutoLoadSettings" child
    follow them (ConfigurationManager::SavedStateKeys, AutoLoadSettings). Every build
    and the desktop host write and read the same format. */
namespace SavedStateKeys
{
    constexpr int currentVersion = 7;
    /** From this version on the display-name lists are read, and from the next but one the mute/solo lists. */
    constexpr int displayNamesVersion = 4;
    constexpr int muteSoloVersion = 6;

    constexpr const char* stateVersion = "stateVersion";
    constexpr const char* volume = "volume";
    constexpr const char* bypass = "bypass";
    constexpr const char* gainLimit = "gainLimit";
    constexpr const char* dim = "dim";
    constexpr const char* dimAmountDb = "dimAmountDb";
    constexpr const char* uiZoom = "uiZoom";
    constexpr const char* autoBypassRendering = "autoBypassRendering";
    constexpr const char* showExtraChannels = "showExtraChannels";
    constexpr const char* spectrumSource = "spectrumSource";
    constexpr const char* meterFullscreen = "meterFullscreen";
    constexpr const char* userEq = "userEQ";
    constexpr const char* snapshotActiveSlot = "snapshotActiveSlot";
    constexpr const char* snapshotActiveIdentity = "snapshotActiveIdentity";
    constexpr const char* faderMatchCal = "snapshotFaderMatchCal";
    constexpr const char* faderMatchHasRef = "snapshotFaderMatchHasRef";
    constexpr const char* faderMatchRefDb = "snapshotFaderMatchRefDb";
    constexpr const char* faderMatchGroup = "snapshotFaderMatchGroup";
    constexpr const char* faderMatchOffset = "snapshotFaderMatchOffset";
    constexpr const char* inputDisplayOverrides = "meterInputDisplayOverrides";
    constexpr const char* outputDisplayOverrides = "meterOutputDisplayOverrides";
    constexpr const char* inputMute = "meterInputMute";
    constexpr const char* inputSolo = "meterInputSolo";
    constexpr const char* outputMute = "meterOutputMute";
    constexpr const char* outputSolo = "meterOutputSolo";

    /** The joint of the two texts of the active snapshot's identity. */
    constexpr const char* identitySeparator = "|";

    constexpr double minDimDb = -80.0;
    constexpr double maxDimDb = 0.0;
    constexpr double minZoom = 0.5;
    constexpr double maxZoom = 2.0;
    /** Fader-match levels beyond this magnitude are not believed. */
    constexpr double maxFaderMatchDb = 400.0;
    /** spectrumSource 1 shows the output spectrum; anything else the input spectrum. */
    constexpr int outputSpectrum = 1;
} // namespace SavedStateKeys
} // namespace RezovErizo
