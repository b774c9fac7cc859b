/*
 * Builds small directory trees of text files that stand in for the kernel's sound and USB
 * listings. The objects hold only their root path, so the state lives on disk and each call
 * changes it by writing or removing files. Every file goes through writeFile, which makes missing
 * folders, so calls need no strict order. The cards list is derived: adding or removing a card
 * rebuilds it from the card folders found on disk. The two trees don't know of each other, so a
 * caller who wants a card and a USB device to match must pass the same bus and device numbers to
 * both.
 */
#include "support/fake_audio_trees.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace RezovErizo::Testing
{
// Replaces the whole content of an existing file, since the stream truncates on opening. The
// temporary stream closes at the end of its statement, so the text can be read back as soon as
// this returns.
void writeFile (const fs::path& file, const std::string& text)
{
    fs::create_directories (file.parent_path());
    std::ofstream (file) << text;
}

FakeProcAsound::FakeProcAsound (fs::path root) : base (std::move (root))
{
    // The folder must exist before writeCardsList() iterates over it, as directory_iterator throws
    // on a missing one.
    fs::create_directories (base);
    writeCardsList();
}

void FakeProcAsound::addCard (int index, const std::string& id, const std::string& driver, const std::string& shortName)
{
    const auto card = base / ("card" + std::to_string (index));
    writeFile (card / "id", id + "\n");
    // The two dot files keep the texts that writeCardsList() needs to rebuild this card's entry
    // later.
    writeFile (card / ".driver", driver);
    writeFile (card / ".short", shortName);
    writeCardsList();
}

void FakeProcAsound::removeCard (int index)
{
    // An index without a folder is no error: remove_all then removes nothing.
    fs::remove_all (base / ("card" + std::to_string (index)));
    writeCardsList();
}

// Card 0, PCM 1, direction 'c' gives card0/pcm1c below the root.
fs::path FakeProcAsound::pcmDir (int card, int pcm, char direction) const
{
    return base / ("card" + std::to_string (card)) / ("pcm" + std::to_string (pcm) + direction);
}

void FakeProcAsound::addPcm (int card, int pcm, char direction, const std::string& name)
{
    const auto dir = pcmDir (card, pcm, direction);
    // Any direction other than 'p' is described as CAPTURE, while the folder name takes the
    // character as given.
    writeFile (dir / "info", "card: " + std::to_string (card) + "\ndevice: " + std::to_string (pcm)
                                 + "\nsubdevice: 0\nstream: " + (direction == 'p' ? "PLAYBACK" : "CAPTURE") + "\nid: "
                                 + name + "\nname: " + name + "\nsubname: subdevice #0\nclass: 0\n");
    closeSubstream (card, pcm, direction);
}

void FakeProcAsound::openSubstream (int card, int pcm, char direction, int rate, int channels, int ownerPid,
                                    int periodSize, int bufferSize)
{
    const auto sub = pcmDir (card, pcm, direction) / "sub0";
    // The rate appears twice, as a number and as a fraction: 48000 becomes "48000 (48000/1)".
    writeFile (sub / "hw_params", "access: RW_INTERLEAVED\nformat: S32_LE\nsubformat: STD\nchannels: "
                                      + std::to_string (channels) + "\nrate: " + std::to_string (rate) + " ("
                                      + std::to_string (rate) + "/1)\nperiod_size: " + std::to_string (periodSize)
                                      + "\nbuffer_size: " + std::to_string (bufferSize) + "\n");
    writeFile (sub / "status", "state: RUNNING\nowner_pid   : " + std::to_string (ownerPid)
                                   + "\ntrigger_time: 1.0\ntstamp      : 0.0\n");
}

void FakeProcAsound::closeSubstream (int card, int pcm, char direction)
{
    const auto sub = pcmDir (card, pcm, direction) / "sub0";
    // Both files are overwritten, so nothing of an earlier openSubstream() remains.
    writeFile (sub / "hw_params", "closed\n");
    writeFile (sub / "status", "closed\n");
}

void FakeProcAsound::makeUsb (int card, const std::string& usbId, int bus, int device, const std::string& stream0)
{
    const auto dir = base / ("card" + std::to_string (card));
    writeFile (dir / "usbid", usbId + "\n");
    char busText[16];
    // Both numbers are padded to three digits: bus 1, device 5 gives "001/005".
    std::snprintf (busText, sizeof (busText), "%03d/%03d\n", bus, device);
    writeFile (dir / "usbbus", busText);
    writeFile (dir / "stream0", stream0);
}

void FakeProcAsound::writeCardsList()
{
    std::string list;
    std::vector<int> indices;
    // The list file "cards" shares the prefix, so the directory test is what keeps its "s" from
    // reaching std::stoi, which would throw.
    for (const auto& entry : fs::directory_iterator (base))
        if (const auto name = entry.path().filename().string(); name.rfind ("card", 0) == 0 && entry.is_directory())
            indices.push_back (std::stoi (name.substr (4)));
    // Directory iteration has no set order. Sorting numbers rather than names puts card 2 before
    // card 10.
    std::sort (indices.begin(), indices.end());
    for (const auto index : indices)
    {
        const auto dir = base / ("card" + std::to_string (index));
        std::string id, driver, shortName;
        // A missing file leaves its string empty, and the card is still listed.
        std::getline (std::ifstream (dir / "id"), id);
        std::getline (std::ifstream (dir / ".driver"), driver);
        std::getline (std::ifstream (dir / ".short"), shortName);
        char line[256];
        // snprintf cuts an entry that exceeds the buffer, and the short name counts twice towards
        // its length.
        std::snprintf (line, sizeof (line), "%2d [%-15s]: %s - %s\n                      %s at 0xf7f10000\n", index,
                       id.c_str(), driver.c_str(), shortName.c_str(), shortName.c_str());
        list += line;
    }
    writeFile (base / "cards", list.empty() ? "--- no soundcards ---\n" : list);
}

FakeUsbDevices::FakeUsbDevices (fs::path root) : base (std::move (root)) { fs::create_directories (base); }

void FakeUsbDevices::add (const Device& device)
{
    const auto dir = base / device.sysName;
    fs::create_directories (dir);
    const std::pair<const char*, std::string> files[] = {
        { "serial", device.serial },       { "product", device.product },     { "manufacturer", device.manufacturer },
        { "speed", device.speed },         { "idVendor", device.idVendor },   { "idProduct", device.idProduct },
        { "busnum", std::to_string (device.bus) }, { "devnum", std::to_string (device.number) },
    };
    // Skipping an empty text doesn't delete a file from an earlier add() with the same sysName.
    for (const auto& [name, text] : files)
        if (! text.empty())
            writeFile (dir / name, text + "\n");
}

void FakeUsbDevices::addOther (const std::string& sysName)
{
    // The entry has a product and a speed but no vendor, product id, bus or device number, unlike
    // what add() writes.
    writeFile (base / sysName / "product", "not a device\n");
    writeFile (base / sysName / "speed", "480\n");
}

std::string usbStreamText (int playbackChannels, int captureChannels, const std::string& rates)
{
    // Both directions share this layout and the same rates; only title, interface number, channel
    // count and endpoint differ.
    const auto side = [&] (const char* title, int interface, int channels, const char* endpoint)
    {
        return std::string (title) + ":\n  Status: Stop\n  Interface " + std::to_string (interface)
               + "\n    Altset 1\n    Format: S32_LE\n    Channels: " + std::to_string (channels)
               + "\n    Endpoint: " + endpoint + "\n    Rates: " + rates + "\n";
    };
    return "Focusrite Scarlett 2i2 USB at usb-0000:00:14.0-1, high speed : USB Audio\n\n"
           + side ("Playback", 1, playbackChannels, "0x01 (1 OUT) (ASYNC)") + "\n"
           + side ("Capture", 2, captureChannels, "0x81 (1 IN) (ASYNC)");
}
} // namespace RezovErizo::Testing
