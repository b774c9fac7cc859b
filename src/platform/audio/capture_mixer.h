#pragma once

#include <cstdint>
#include <memory>

namespace RezovErizo::Platform::Audio
{
/** What one capture volume element of a sound card reports: element 0 is the card's main capture control
    (a control whose channels move together), element n > 0 is channel n of a per-channel control. */
struct CaptureElementReading
{
    bool present = false;  // the card has a capture volume on this element
    float scalar = 0.0f;   // 0…1 across the control's raw range
    bool dbReadable = false;
    float db = 0.0f;
    bool rangeReadable = false;
    double minDb = 0.0;
    double maxDb = 0.0;
    bool muteReadable = false;  // the card has a capture switch for this element
    bool muted = false;
};

/** The capture controls of the machine's sound cards. Stateless; any thread. */
class CaptureMixer
{
public:
    virtual ~CaptureMixer() = default;
    virtual CaptureElementReading read (int cardIndex, std::uint32_t element) = 0;
};

/** The sound cards' ALSA mixers: the first simple element with a capture volume ("Capture" preferred, then
    "Mic"). A card whose mixer cannot be opened has no controls. */
std::unique_ptr<CaptureMixer> makeAlsaCaptureMixer();
} // namespace RezovErizo::Platform::Audio
