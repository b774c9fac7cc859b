#pragma once

namespace RezovErizo::Wizard::Pages
{
// The wizard page's own screen numbers, as its pageChanged reports them.
inline constexpr int signIn = 1;
inline constexpr int welcome = 2;
inline constexpr int selectDevice = 3;
inline constexpr int sampleRateCheck = 4; // its display follows the controller's poll
inline constexpr int speakerConfiguration = 5;
inline constexpr int selectMicrophone = 6;
inline constexpr int microphoneSensitivity = 7;
inline constexpr int speakerGroups = 8;
inline constexpr int measurement = 10;
inline constexpr int processingCalibration = 12;
inline constexpr int preflightChecklist = 13;
inline constexpr int previousMeasurements = 14;
inline constexpr int resumeFork = 16;
inline constexpr int calibrations = 17;
inline constexpr int nearfield = 18;
inline constexpr int selectInputDevice = 22;
inline constexpr int selectOutputDevice = 23;
inline constexpr int offline = 29;
inline constexpr int deviceTiming = 30;

/** The pages on which the open device's rate is read (and a lost device reopened). */
constexpr bool readsDeviceRate (int page)
{
    switch (page)
    {
        case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 13:
        case 18: case 19: case 20: case 24: case 25: case 26: case 27: case 30:
            return true;
        default:
            return false;
    }
}
} // namespace RezovErizo::Wizard::Pages
