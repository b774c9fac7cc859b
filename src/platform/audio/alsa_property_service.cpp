/*
 * Presents ALSA's sound cards, and a JACK server when one is known, as audio objects whose
 * properties are read by selector, scope and element. scan() builds the whole device list from the
 * proc tree, the USB registry and the JACK watch; a property read scans afresh and lets valueOf()
 * turn the matching device into bytes. A periodic task runs refresh(), which stores a new snapshot
 * and tells listeners what differs from the last one. The scans share one map from device key to
 * id, guarded by the mutex, so a device found again keeps its id.
 */
#include "platform/audio/alsa_property_service.h"

#include "platform/audio/property_values.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

namespace RezovErizo::Platform::Audio
{
namespace fs = std::filesystem;

namespace
{
// Changes are found by polling, so a listener hears of one up to about this much later, and a
// change undone between two scans goes unnoticed.
constexpr auto pollPeriod = std::chrono::milliseconds (500);
constexpr const char* usbEnginePrefix = "AppleUSBAudioEngine:";

// A missing or unreadable file gives an empty text, which the parsers below treat as a fact that
// is not known.
std::string readText (const fs::path& file)
{
    std::ifstream in (file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed (std::string text)
{
    const auto first = text.find_first_not_of (" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of (" \t\r\n");
    return text.substr (first, last - first + 1);
}

// The number must fill the whole trimmed text: " 48000 " parses, "48000 Hz" does not. After a
// refusal out may already hold the leading digits, so use it only when the result is true.
template <typename Number>
bool parseNumber (const std::string& text, Number& out, int base = 10)
{
    const auto t = trimmed (text);
    if (t.empty())
        return false;
    const auto* end = t.data() + t.size();
    const auto [where, error] = std::from_chars (t.data(), end, out, base);
    return error == std::errc() && where == end;
}

// Chosen over the template for double, since a plain function wins an equal match. Here out
// changes only on success.
bool parseNumber (const std::string& text, double& out)
{
    const auto t = trimmed (text);
    if (t.empty())
        return false;
    char* end = nullptr;
    const double value = std::strtod (t.c_str(), &end);
    if (end != t.c_str() + t.size())
        return false;
    out = value;
    return true;
}

/** The value after "key:" on the first line that starts with the key (spaces before the colon allowed). */
std::string fieldOf (const std::string& text, const std::string& key)
{
    std::istringstream lines (text);
    for (std::string line; std::getline (lines, line);)
    {
        const auto t = trimmed (line);
        if (t.rfind (key, 0) != 0)
            continue;
        // Only blanks may stand between key and colon, so a longer name is passed over: for the
        // key "rate", the line "rate_min: 1" leaves "_min" and is skipped.
        const auto colon = t.find (':', key.size());
        if (colon != std::string::npos && trimmed (t.substr (key.size(), colon - key.size())).empty())
            return trimmed (t.substr (colon + 1));
    }
    return {};
}

/** Card index → short name, from the "cards" list (" 0 [PCH            ]: HDA-Intel - HDA Intel PCH"). */
std::map<int, std::string> cardShortNames (const fs::path& procRoot)
{
    std::map<int, std::string> names;
    std::istringstream lines (readText (procRoot / "cards"));
    for (std::string line; std::getline (lines, line);)
    {
        // In " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" the text before " [" gives index 0,
        // and the text after the first " - " beyond "]: " gives "HDA Intel PCH". Lines without all
        // three marks are skipped.
        const auto bracket = line.find (" [");
        const auto separator = line.find ("]: ");
        const auto dash = line.find (" - ", separator == std::string::npos ? 0 : separator);
        int index = -1;
        if (bracket == std::string::npos || separator == std::string::npos || dash == std::string::npos
            || ! parseNumber (line.substr (0, bracket), index))
            continue;
        names[index] = trimmed (line.substr (dash + 3));
    }
    return names;
}

/** One direction of a USB card's stream description: the largest channel count, the rates and the
    interface numbers. */
struct UsbStreamSide
{
    // Stays 0 when no channel count was read.
    std::uint32_t channels = 0;
    // Lowest and highest rate of each range; a single rate is stored with both equal.
    std::vector<std::pair<double, double>> rates;
    std::vector<int> interfaces;
};

void addRates (const std::string& ratesText, std::vector<std::pair<double, double>>& rates)
{
    // "44100, 48000" or "8000 - 48000 (continuous)".
    const auto dash = ratesText.find (" - ");
    if (dash != std::string::npos)
    {
        // In "8000 - 48000 (continuous)" dash is 4, so the high value starts at 7 and ends before
        // the blank at 12: five characters, "48000". Without a later blank the length wraps to a
        // huge number and substr takes the rest of the text.
        double low = 0, high = 0;
        if (parseNumber (ratesText.substr (0, dash), low)
            && parseNumber (ratesText.substr (dash + 3, ratesText.find (' ', dash + 3) - dash - 3), high))
            rates.emplace_back (low, high);
        return;
    }
    std::istringstream items (ratesText);
    // Several alternate settings may list the same rate; the search keeps it once.
    for (std::string item; std::getline (items, item, ',');)
        if (double rate = 0; parseNumber (item, rate)
                             && std::find (rates.begin(), rates.end(), std::pair (rate, rate)) == rates.end())
            rates.emplace_back (rate, rate);
}

// "Playback:" and "Capture:" choose the side that the lines after them fill; lines before either
// heading are ignored. The alternate settings of a side are merged into one description, so
// channel counts of 2 and 8 give 8.
void parseUsbStream (const std::string& text, UsbStreamSide& playback, UsbStreamSide& capture)
{
    UsbStreamSide* side = nullptr;
    std::istringstream lines (text);
    for (std::string line; std::getline (lines, line);)
    {
        const auto t = trimmed (line);
        if (t == "Playback:")
            side = &playback;
        else if (t == "Capture:")
            side = &capture;
        else if (side == nullptr)
            continue;
        else if (t.rfind ("Interface ", 0) == 0)
        {
            // A status line such as "Interface = 1" has the same prefix, but "= 1" is not a
            // number, so it adds nothing.
            if (int number = 0; parseNumber (t.substr (10), number)
                                && std::find (side->interfaces.begin(), side->interfaces.end(), number)
                                       == side->interfaces.end())
                side->interfaces.push_back (number);
        }
        else if (t.rfind ("Channels:", 0) == 0)
        {
            if (std::uint32_t channels = 0; parseNumber (t.substr (9), channels))
                side->channels = std::max (side->channels, channels);
        }
        else if (t.rfind ("Rates:", 0) == 0)
            addRates (trimmed (t.substr (6)), side->rates);
    }
}

/** The open substreams of one direction: the first hw_params rate, channel count, period and buffer size,
    the first owner. */
void readSubstreams (const fs::path& pcmDir, double& rate, std::uint32_t& channels, std::int32_t& owner,
                     std::uint32_t& periodFrames, std::uint32_t& bufferFrames)
{
    // Directory order is not defined, so the paths are sorted to make the first substream the same
    // on each scan. The order is that of text: sub10 comes before sub2.
    std::vector<fs::path> subs;
    std::error_code error;
    for (fs::directory_iterator it (pcmDir, error), end; ! error && it != end; it.increment (error))
        if (it->path().filename().string().rfind ("sub", 0) == 0)
            subs.push_back (it->path());
    std::sort (subs.begin(), subs.end());
    for (const auto& sub : subs)
    {
        // A closed substream has no fields here, so the parses fail and the outputs keep the
        // caller's values. Each output is filled only while still unset, so the first substream
        // that offers a value wins.
        const auto params = readText (sub / "hw_params");
        // The kernel writes the rate with its fraction, as in "48000 (48000/1)"; just the part
        // before the blank is parsed.
        if (double r = 0; rate <= 0 && parseNumber (fieldOf (params, "rate").substr (0, fieldOf (params, "rate").find (' ')), r) && r > 0)
            rate = r;
        if (std::uint32_t c = 0; channels == 0 && parseNumber (fieldOf (params, "channels"), c))
            channels = c;
        // Period and buffer are taken as a pair from one substream or not at all. The test b >= p
        // keeps the later unsigned subtraction of period from buffer from wrapping.
        if (std::uint32_t p = 0, b = 0; periodFrames == 0 && parseNumber (fieldOf (params, "period_size"), p)
                                         && parseNumber (fieldOf (params, "buffer_size"), b) && p > 0 && b >= p)
        {
            periodFrames = p;
            bufferFrames = b;
        }
        // An owner of -1 means that nobody holds the stream.
        if (std::int32_t pid = -1; owner == -1 && parseNumber (fieldOf (readText (sub / "status"), "owner_pid"), pid) && pid > 0)
            owner = pid;
    }
}

std::string hex8 (std::uint32_t value)
{
    // Eight digits and the terminator: 0x1a2b gives "00001a2b".
    char text[9] {};
    std::snprintf (text, sizeof (text), "%08x", value);
    return text;
}

// {2, 1, 2} gives "1,2". An empty list gives "1", so the last field of a USB uid is never empty.
std::string joinInterfaces (std::vector<int> numbers)
{
    std::sort (numbers.begin(), numbers.end());
    numbers.erase (std::unique (numbers.begin(), numbers.end()), numbers.end());
    if (numbers.empty())
        return "1";
    std::string joined;
    for (const auto n : numbers)
        joined += (joined.empty() ? "" : ",") + std::to_string (n);
    return joined;
}
} // namespace

AlsaPropertyService::AlsaPropertyService (std::string procRootIn, std::string usbRoot,
                                          std::unique_ptr<CaptureMixer> mixerIn, std::unique_ptr<JackServerWatch> jackIn)
    : procRoot (std::move (procRootIn)), usbRegistry (std::move (usbRoot)), mixer (std::move (mixerIn)),
      jack (std::move (jackIn))
{
    // The first snapshot must exist before the task starts, or the first refresh() would report
    // the devices already there as new.
    lastSnapshot = scan();
    listeners.setPeriodicTask ([this] { refresh(); }, pollPeriod);
}

AlsaPropertyService::~AlsaPropertyService() = default;

// Yields one device per card and PCM number, then JACK's, sorted by id. fromRead matters only to
// the JACK watch: refresh() passes false, while property reads use the default. The mutex is held
// just around the id map, not during the file reads.
std::vector<AlsaPropertyService::Device> AlsaPropertyService::scan (bool fromRead)
{
    const fs::path root (procRoot);
    const auto shortNames = cardShortNames (root);
    const auto usbDevices = usbRegistry.devices();
    std::vector<Device> devices;
    std::error_code error;
    std::vector<fs::path> cardDirs;
    // An unreadable root ends the loop at once and leaves no cards. The "cards" list also begins
    // with "card"; the directory test keeps it out.
    for (fs::directory_iterator it (root, error), end; ! error && it != end; it.increment (error))
        if (const auto name = it->path().filename().string(); name.rfind ("card", 0) == 0 && it->is_directory())
            cardDirs.push_back (it->path());

    for (const auto& cardDir : cardDirs)
    {
        int cardIndex = -1;
        if (! parseNumber (cardDir.filename().string().substr (4), cardIndex))
            continue;
        const auto cardId = trimmed (readText (cardDir / "id"));
        // The id stands in when the "cards" list has no entry for this index.
        const auto shortName = shortNames.count (cardIndex) != 0 ? shortNames.at (cardIndex) : cardId;

        // A USB card: its registry entry by bus and device number ("usbbus": "001/004").
        const UsbDeviceEntry* usb = nullptr;
        const auto usbId = trimmed (readText (cardDir / "usbid"));
        if (! usbId.empty())
        {
            const auto busText = trimmed (readText (cardDir / "usbbus"));
            int bus = -1, number = -1;
            const auto slash = busText.find ('/');
            // "001/004" gives bus 1 and device 4. Without a match usb stays null and the uid below
            // is built from the card's own name. The pointer refers into usbDevices, which must
            // stay unchanged until the scan ends.
            if (slash != std::string::npos && parseNumber (busText.substr (0, slash), bus)
                && parseNumber (busText.substr (slash + 1), number))
                for (const auto& entry : usbDevices)
                    if (entry.busNumber == bus && entry.deviceNumber == number)
                        usb = &entry;
        }

        // Playback and capture of one PCM are separate folders: pcm0p and pcm0c both fall under
        // key 0 and become the two sides of one device.
        std::map<int, Device> byPcm;
        for (fs::directory_iterator it (cardDir, error), end; ! error && it != end; it.increment (error))
        {
            const auto entry = it->path().filename().string();
            // Five characters is the shortest valid name, as in "pcm0p".
            if (entry.size() < 5 || entry.rfind ("pcm", 0) != 0 || (entry.back() != 'p' && entry.back() != 'c'))
                continue;
            int pcm = -1;
            // Drops "pcm" and the direction letter: "pcm10p" has six characters, so two are taken
            // from position 3, giving "10".
            if (! parseNumber (entry.substr (3, entry.size() - 4), pcm))
                continue;
            auto& device = byPcm[pcm];
            device.cardIndex = cardIndex;
            // Both directions share one name, taken from the first folder met. A PCM without a
            // name in its info file is shown by number, as in "HDA Intel PCH, #0".
            if (device.name.empty())
            {
                const auto pcmName = fieldOf (readText (it->path() / "info"), "name");
                device.name = shortName + ", " + (pcmName.empty() ? "#" + std::to_string (pcm) : pcmName);
            }
            auto& side = entry.back() == 'c' ? device.input : device.output;
            side.present = true;
            readSubstreams (it->path(), side.nominalRate, side.channels, side.hogOwner, side.periodFrames,
                            side.bufferFrames);
        }

        for (auto& [pcm, device] : byPcm)
        {
            // A card without a stream file gives an empty text here, so its sides get no rates and
            // no fallback channel count.
            UsbStreamSide playback, capture;
            parseUsbStream (readText (cardDir / ("stream" + std::to_string (pcm))), playback, capture);
            for (auto [side, stream] : { std::pair (&device.output, &playback), std::pair (&device.input, &capture) })
            {
                // The channel count of an open substream wins; the largest count in the
                // description serves only while none is known.
                if (side->present && side->channels == 0)
                    side->channels = stream->channels;
                side->rates = stream->rates;
            }
            if (! usbId.empty())
            {
                device.transport = Transport::usb;
                // The unit is the serial number, else the location id in hex, else zeros. For a
                // card named "Mixer" without a registry entry and with interfaces 1 and 2, the uid
                // is "AppleUSBAudioEngine::Mixer:00000000:1,2".
                const auto manufacturer = usb != nullptr ? usb->manufacturer : std::string();
                const auto product = usb != nullptr && ! usb->productName.empty() ? usb->productName : shortName;
                const auto unit = usb != nullptr && ! usb->serialNumber.empty()
                                      ? usb->serialNumber
                                      : hex8 (usb != nullptr ? usb->locationId : 0);
                auto interfaces = playback.interfaces;
                interfaces.insert (interfaces.end(), capture.interfaces.begin(), capture.interfaces.end());
                device.uid = usbEnginePrefix + manufacturer + ":" + product + ":" + unit + ":" + joinInterfaces (interfaces);
                device.modelUid = product + ":" + usbId;
            }
            else
            {
                // Uses the card's id rather than its index, as in "hw:PCH,0", because indexes can
                // change with the order in which cards appear.
                device.uid = "hw:" + cardId + "," + std::to_string (pcm);
                device.modelUid = shortName;
            }
            // A device that returns with the same card id, PCM number and uid gets its former id
            // back; another device in the same slot has a different uid and so a new id. Entries
            // stay in the map when a device goes, so its id is not handed to another.
            const auto key = cardId + "/" + std::to_string (pcm) + "/" + device.uid;
            {
                const std::lock_guard lock (mutex);
                // try_emplace leaves an existing entry alone, so nextId moves on only when its
                // number was used.
                auto [where, added] = idsByKey.try_emplace (key, nextId);
                if (added)
                    ++nextId;
                device.id = where->second;
            }
            devices.push_back (std::move (device));
        }
    }
    addJackDevice (devices, fromRead);
    // Folders are listed in no fixed order; sorting by id keeps the list steady between scans,
    // with the longest-known devices first.
    std::sort (devices.begin(), devices.end(), [] (const Device& a, const Device& b) { return a.id < b.id; });
    return devices;
}

// Adds the JACK server as one more device. Nothing is added without a watch, without facts,
// without a system client's name or with a rate that is not positive.
void AlsaPropertyService::addJackDevice (std::vector<Device>& devices, bool fromRead)
{
    const auto facts = jack == nullptr ? std::nullopt : jack->facts (fromRead);
    if (! facts || facts->systemClient.empty() || facts->server.sampleRate <= 0)
        return;
    Device device;
    device.name = facts->systemClient;
    device.uid = jackIdentifierPrefix + facts->systemClient;
    device.modelUid = "JACK";
    // Built in, as ALSA's other cards: the physical ports are a real card's, never a virtual device.
    const auto period = std::uint32_t (std::max (0, facts->server.periodFrames));
    for (auto [side, ports, latency] : { std::tuple (&device.input, facts->server.capturePorts, facts->captureLatencyFrames),
                                         std::tuple (&device.output, facts->server.playbackPorts, facts->playbackLatencyFrames) })
    {
        // A direction without ports stays absent, so a server with playback ports alone appears as
        // an output device.
        if (ports <= 0)
            continue;
        side->present = true;
        side->channels = std::uint32_t (ports);
        side->rates = { { facts->server.sampleRate, facts->server.sampleRate } };
        side->nominalRate = facts->server.sampleRate;
        // The latency read gives buffer less period; JACK's is the ports' own latency.
        side->periodFrames = period;
        // With a period of 256 and a port latency of 512 the buffer is stored as 768, and the
        // latency read gives back 768 - 256 = 512. A negative latency counts as 0.
        side->bufferFrames = period + std::uint32_t (std::max (0, latency));
    }
    const std::lock_guard lock (mutex);
    // JACK draws on the same map and counter as the cards, so its id cannot equal one of theirs.
    auto [where, added] = idsByKey.try_emplace ("jack/" + device.uid, nextId);
    if (added)
        ++nextId;
    device.id = where->second;
    devices.push_back (std::move (device));
}

// Never returns null, but the side may be absent, so callers that care must test present. The
// pointer refers into device and is valid only as long as it.
const AlsaPropertyService::Side* AlsaPropertyService::sideOf (const Device& device, Scope scope) const
{
    if (scope == Scope::input)
        return &device.input;
    if (scope == Scope::output)
        return &device.output;
    return device.output.present ? &device.output : &device.input;
}

// The global scope answers for the output side, else for the input side.
std::int32_t AlsaPropertyService::hogOwnerOf (const Device& device, Scope scope) const
{
    // With output owner -1 and input owner 1234, the global scope gives 1234 while the output
    // scope still gives -1.
    const auto owner = sideOf (device, scope)->hogOwner;
    return owner == -1 && scope == Scope::global ? device.input.hogOwner : owner;
}

double AlsaPropertyService::nominalRateOf (const Device& device, Scope scope) const
{
    // As with the owner, a global read turns to the input when the output's rate is unknown, as
    // when only capture is running.
    const auto rate = sideOf (device, scope)->nominalRate;
    return rate <= 0 && scope == Scope::global ? device.input.nominalRate : rate;
}

// Answers the property reads for both the system object and the devices. An ok status with no
// bytes is a real answer; unavailable means that the property exists but has no value now;
// unknownProperty means that this object does not have it in this scope. The result comes from the
// given list, apart from the mixer values, which are read on the spot.
std::vector<std::uint8_t> AlsaPropertyService::valueOf (const std::vector<Device>& devices, AudioObjectId object,
                                                        const PropertyAddress& address, std::uint32_t qualifierSize,
                                                        const void* qualifier, PropertyStatus& status)
{
    status = Status::ok;
    if (object == systemObject)
    {
        std::vector<ListedDevice> listed;
        for (const auto& d : devices)
            listed.push_back ({ d.id, d.uid, d.input.present, d.output.present });
        return systemObjectValue (listed, address, qualifierSize, qualifier, status);
    }

    const auto found = std::find_if (devices.begin(), devices.end(), [&] (const Device& d) { return d.id == object; });
    if (found == devices.end())
    {
        // Also the answer for a device that has gone since the caller learned its id.
        status = Status::badObject;
        return {};
    }
    const auto& device = *found;
    const auto* side = sideOf (device, address.scope);
    switch (address.selector)
    {
        case Selector::name: return bytesOfText (device.name);
        case Selector::deviceUid: return bytesOfText (device.uid);
        case Selector::modelUid: return bytesOfText (device.modelUid);
        case Selector::objectClass: return bytesOf (ObjectClass::device);
        case Selector::transportType: return bytesOf (device.transport);
        case Selector::deviceIsAlive: return bytesOf (std::uint32_t (1));
        case Selector::hogMode:
        {
            return bytesOf (hogOwnerOf (device, address.scope));
        }
        case Selector::streamConfiguration:
            if (address.scope == Scope::global)
                break;
            // An absent side is a known fact, no channels, so it gives ok and no bytes. A side
            // that is present with an unknown count is unavailable instead.
            if (! side->present)
                return {};
            if (side->channels == 0)
            {
                status = Status::unavailable;
                return {};
            }
            return bytesOf (side->channels);
        case Selector::availableNominalSampleRates:
        {
            // The global scope joins both sides, output first, and lists equal ranges once; input
            // and output scopes replace this with their own side's list.
            auto ranges = device.output.rates;
            for (const auto& r : device.input.rates)
                if (std::find (ranges.begin(), ranges.end(), r) == ranges.end())
                    ranges.push_back (r);
            if (address.scope != Scope::global)
                ranges = side->rates;
            if (ranges.empty())
                break;
            return bytesOfRanges (ranges);
        }
        case Selector::nominalSampleRate:
        {
            const auto rate = nominalRateOf (device, address.scope);
            if (rate <= 0)
            {
                status = Status::unavailable;
                return {};
            }
            return bytesOf (rate);
        }
        case Selector::bufferFrameSizeRange:
        case Selector::latency:
        {
            // ALSA tells a stream's period and buffer only while it is open: the range is the size it runs
            // at, the latency the periods queued behind the one in hand (as JUCE and JACK reckon it).
            if (address.selector == Selector::latency && address.scope == Scope::global)
                break;
            // When only the input is open, the global scope must answer from it; sideOf() would
            // pick the closed output and the range would be unavailable.
            const auto* open = address.scope == Scope::global && device.output.periodFrames == 0 && device.input.periodFrames > 0
                                   ? &device.input
                                   : side;
            if (! open->present)
                break;
            if (open->periodFrames == 0)
            {
                status = Status::unavailable;
                return {};
            }
            // A period of 256 in a buffer of 1024 gives a latency of 768 frames.
            if (address.selector == Selector::latency)
                return bytesOf (open->bufferFrames - open->periodFrames);
            return bytesOfRanges ({ { double (open->periodFrames), double (open->periodFrames) } });
        }
        case Selector::volumeScalar:
        case Selector::volumeDecibels:
        case Selector::volumeRangeDecibels:
        case Selector::mute:
        {
            if (address.scope != Scope::input || mixer == nullptr || device.cardIndex < 0)
                break;
            // One reading serves the four selectors. A part that it lacks falls through to
            // unknownProperty, so a control without a readable mute makes hasProperty() false for
            // mute while its volume can still be read.
            const auto reading = mixer->read (device.cardIndex, address.element);
            if (address.selector == Selector::volumeScalar && reading.present)
                return bytesOf (reading.scalar);
            if (address.selector == Selector::volumeDecibels && reading.present && reading.dbReadable)
                return bytesOf (reading.db);
            if (address.selector == Selector::volumeRangeDecibels && reading.present && reading.rangeReadable)
                return bytesOfRanges ({ { reading.minDb, reading.maxDb } });
            if (address.selector == Selector::mute && reading.muteReadable)
                return bytesOf (std::uint32_t (reading.muted ? 1 : 0));
            break;
        }
        default: break;
    }
    // Each break above ends here, so a new case that has a value must return it rather than break.
    status = Status::unknownProperty;
    return {};
}

bool AlsaPropertyService::hasProperty (AudioObjectId object, const PropertyAddress& address)
{
    PropertyStatus status = Status::ok;
    valueOf (scan(), object, address, 0, nullptr, status);
    // A property that exists but cannot be read now (a closed stream's rate) is still there.
    return status == Status::ok || status == Status::unavailable;
}

PropertyStatus AlsaPropertyService::getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                                         std::uint32_t qualifierSize, const void* qualifier,
                                                         std::uint32_t& byteCount)
{
    PropertyStatus status = Status::ok;
    const auto value = valueOf (scan(), object, address, qualifierSize, qualifier, status);
    // The data call scans again, so this size is a hint: the value may have grown or shrunk by
    // then.
    byteCount = status == Status::ok ? std::uint32_t (value.size()) : 0;
    return status;
}

PropertyStatus AlsaPropertyService::getPropertyData (AudioObjectId object, const PropertyAddress& address,
                                                     std::uint32_t qualifierSize, const void* qualifier,
                                                     std::uint32_t& byteCount, void* data)
{
    PropertyStatus status = Status::ok;
    const auto value = valueOf (scan(), object, address, qualifierSize, qualifier, status);
    if (status != Status::ok)
    {
        byteCount = 0;
        return status;
    }
    // byteCount comes in as the room at data and goes out as the bytes copied. An 8-byte value
    // with room for 4 is cut to 4 and the status is still ok.
    byteCount = std::min (byteCount, std::uint32_t (value.size()));
    // With nothing to copy, data is not touched.
    if (byteCount > 0)
        std::memcpy (data, value.data(), byteCount);
    return Status::ok;
}

PropertyStatus AlsaPropertyService::addPropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                         PropertyListener listener, void* clientValue)
{
    return listeners.add (object, address, listener, clientValue);
}

PropertyStatus AlsaPropertyService::removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                            PropertyListener listener, void* clientValue)
{
    return listeners.remove (object, address, listener, clientValue);
}

void AlsaPropertyService::refresh()
{
    // The scan comes before the lock because it takes the same mutex for the id map. Notifying
    // comes after the lock is released, since a listener may read properties and so scan in turn.
    auto now = scan (false);
    std::vector<Device> before;
    {
        const std::lock_guard lock (mutex);
        before = std::exchange (lastSnapshot, now);
    }
    notifyChanges (before, now);
}

void AlsaPropertyService::notifyChanges (const std::vector<Device>& before, const std::vector<Device>& after)
{
    // Devices are matched by id, not by position, because one that comes or goes shifts the others
    // in the list.
    const auto find = [] (const std::vector<Device>& list, AudioObjectId id) -> const Device*
    {
        const auto it = std::find_if (list.begin(), list.end(), [id] (const Device& d) { return d.id == id; });
        return it == list.end() ? nullptr : &*it;
    };
    // Equal sizes do not prove equal lists: one device removed and another added between two scans
    // leaves the count as it was. The searches in both directions catch that.
    bool listChanged = before.size() != after.size();
    for (const auto& old : before)
    {
        const auto* now = find (after, old.id);
        if (now == nullptr)
        {
            listChanged = true;
            // By now a fresh scan no longer holds this device, so a listener that reads it in
            // response gets badObject unless it has returned.
            listeners.notify (old.id, { Selector::deviceIsAlive });
            continue;
        }
        if (now->name != old.name)
            listeners.notify (old.id, { Selector::name });
        // Listeners are told by scope, so one change can be sent twice: a new output owner alters
        // both the output and the global answer.
        for (const auto scope : { Scope::global, Scope::input, Scope::output })
        {
            if (hogOwnerOf (old, scope) != hogOwnerOf (*now, scope))
                listeners.notify (old.id, { Selector::hogMode, scope });
            // A stream that closes drops to rate 0 and is not announced. Opening it again at 48000
            // is, even if it ran at 48000 before, because the last snapshot held 0.
            if (const auto rate = nominalRateOf (*now, scope); rate > 0 && rate != nominalRateOf (old, scope))
                listeners.notify (old.id, { Selector::nominalSampleRate, scope });
        }
    }
    // The first loop finds only devices that left; this one finds those that are new.
    for (const auto& now : after)
        listChanged = listChanged || find (before, now.id) == nullptr;
    // Sent once, after the notices for single devices, however many came or went.
    if (listChanged)
        listeners.notify (systemObject, { Selector::devices });
}
} // namespace RezovErizo::Platform::Audio
