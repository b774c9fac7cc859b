#pragma once

#include <filesystem>
#include <string>

namespace RezovErizo::Testing
{
/** A fake /proc/asound tree in a folder of the caller's: cards, their PCM devices, open substreams and the
    files of USB cards, written as the kernel writes them. */
class FakeProcAsound
{
public:
    explicit FakeProcAsound (std::filesystem::path root);

    const std::filesystem::path& root() const { return base; }

    void addCard (int index, const std::string& id, const std::string& driver, const std::string& shortName);
    void removeCard (int index);
    /** direction 'p' (playback) or 'c' (capture); one closed substream. */
    void addPcm (int card, int pcm, char direction, const std::string& name);
    /** Opens substream 0 with hw_params at that rate, channel count, period and buffer size, held by ownerPid. */
    void openSubstream (int card, int pcm, char direction, int rate, int channels, int ownerPid, int periodSize = 256,
                        int bufferSize = 1024);
    void closeSubstream (int card, int pcm, char direction);
    void makeUsb (int card, const std::string& usbId, int bus, int device, const std::string& stream0);

private:
    std::filesystem::path pcmDir (int card, int pcm, char direction) const;
    void writeCardsList();

    std::filesystem::path base;
};

/** A fake /sys/bus/usb/devices tree. */
class FakeUsbDevices
{
public:
    explicit FakeUsbDevices (std::filesystem::path root);

    const std::filesystem::path& root() const { return base; }

    struct Device
    {
        std::string sysName, serial, product, manufacturer, speed, idVendor, idProduct;
        int bus = 1, number = 2;
    };
    /** Empty texts leave their file out, as the kernel does for a device without a serial number. */
    void add (const Device& device);
    /** An entry the registry must not list (an interface or a root hub). */
    void addOther (const std::string& sysName);

private:
    std::filesystem::path base;
};

/** A USB stream description with one playback and one capture interface. */
std::string usbStreamText (int playbackChannels, int captureChannels, const std::string& rates);

void writeFile (const std::filesystem::path& file, const std::string& text);
} // namespace RezovErizo::Testing
