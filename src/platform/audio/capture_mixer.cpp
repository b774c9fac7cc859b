/*
 * Reads one capture control of a sound card through ALSA's simple mixer interface. Each read opens
 * the card's mixer, picks one element, fills a reading and closes the mixer again, so no state is
 * carried from one read to the next. A failure before the channel check passes returns the default
 * reading, with present false.
 */
#include "platform/audio/capture_mixer.h"

#include <alsa/asoundlib.h>

#include <string>

namespace RezovErizo::Platform::Audio
{
namespace
{
struct MixerCloser
{
    void operator() (snd_mixer_t* mixer) const { snd_mixer_close (mixer); }
};
using MixerHandle = std::unique_ptr<snd_mixer_t, MixerCloser>;

MixerHandle openMixer (int cardIndex)
{
    snd_mixer_t* raw = nullptr;
    if (snd_mixer_open (&raw, 0) < 0)
        return {};
    MixerHandle mixer (raw);
    const auto card = "hw:" + std::to_string (cardIndex);
    // The order matters: elements can be walked only once the mixer is attached, registered and
    // loaded. The handle already owns raw, so an early return closes it.
    if (snd_mixer_attach (raw, card.c_str()) < 0 || snd_mixer_selem_register (raw, nullptr, nullptr) < 0
        || snd_mixer_load (raw) < 0)
        return {};
    return mixer;
}

snd_mixer_elem_t* captureVolumeElement (snd_mixer_t* mixer)
{
    snd_mixer_elem_t* mic = nullptr;
    snd_mixer_elem_t* first = nullptr;
    for (auto* elem = snd_mixer_first_elem (mixer); elem != nullptr; elem = snd_mixer_elem_next (elem))
    {
        if (! snd_mixer_selem_is_active (elem) || ! snd_mixer_selem_has_capture_volume (elem))
            continue;
        const std::string name = snd_mixer_selem_get_name (elem);
        // "Capture" ends the search wherever it stands. For "Line", "Mic", "Capture" the result is
        // "Capture"; without that it is "Mic", and without both "Line". The element belongs to the
        // mixer and must not outlive its handle.
        if (name == "Capture")
            return elem;
        if (name == "Mic" && mic == nullptr)
            mic = elem;
        if (first == nullptr)
            first = elem;
    }
    return mic != nullptr ? mic : first;
}

class AlsaCaptureMixer final : public CaptureMixer
{
public:
    CaptureElementReading read (int cardIndex, std::uint32_t element) override
    {
        CaptureElementReading reading;
        const auto mixer = openMixer (cardIndex);
        if (mixer == nullptr)
            return reading;
        auto* elem = captureVolumeElement (mixer.get());
        if (elem == nullptr)
            return reading;

        // A joined (or mono) control is the main element only; otherwise each channel is its own element.
        const bool joined = snd_mixer_selem_has_capture_volume_joined (elem) || snd_mixer_selem_is_capture_mono (elem);
        // A control with separate left and right volumes is absent for element 0 and answers
        // elements 1 and 2 from ALSA channels 0 and 1; a joined one answers element 0 alone.
        if ((element == 0) != joined)
            return reading;
        const auto channel = snd_mixer_selem_channel_id_t (element == 0 ? 0 : element - 1);
        if (! snd_mixer_selem_has_capture_channel (elem, channel))
            return reading;

        reading.present = true;
        long minimum = 0, maximum = 0, value = 0;
        // An empty range would divide by zero, so scalar then stays 0 although present is true. A
        // raw value of 16 in 0 to 64 gives 0.25.
        if (snd_mixer_selem_get_capture_volume_range (elem, &minimum, &maximum) == 0
            && snd_mixer_selem_get_capture_volume (elem, channel, &value) == 0 && maximum > minimum)
            reading.scalar = float (double (value - minimum) / double (maximum - minimum));
        long centiDb = 0;
        if (snd_mixer_selem_get_capture_dB (elem, channel, &centiDb) == 0)
        {
            // ALSA counts in hundredths of a decibel: -1250 becomes -12.5.
            reading.dbReadable = true;
            reading.db = float (centiDb) / 100.0f;
        }
        long minCentiDb = 0, maxCentiDb = 0;
        if (snd_mixer_selem_get_capture_dB_range (elem, &minCentiDb, &maxCentiDb) == 0)
        {
            reading.rangeReadable = true;
            reading.minDb = double (minCentiDb) / 100.0;
            reading.maxDb = double (maxCentiDb) / 100.0;
        }
        int on = 1;
        if (snd_mixer_selem_has_capture_switch (elem) && snd_mixer_selem_get_capture_switch (elem, channel, &on) == 0)
        {
            reading.muteReadable = true;
            // The switch is on while the channel captures, so 0 means muted.
            reading.muted = on == 0;
        }
        return reading;
    }
};
} // namespace

std::unique_ptr<CaptureMixer> makeAlsaCaptureMixer() { return std::make_unique<AlsaCaptureMixer>(); }
} // namespace RezovErizo::Platform::Audio
