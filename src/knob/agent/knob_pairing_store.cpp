/*
 * Keeps the paired knobs and this computer's own identity in two MAC-checked text files, with a
 * copy in memory that answers lookups. setFolders must run first, because loading and saving use
 * the paths it sets; load then fills the records, the active knob and the damaged flag from
 * pairing.dat. Changes to a single record or to the active knob are made in memory, written
 * through save, and undone if the write fails, so memory and file keep agreeing. While the store
 * is damaged, indexOf finds nobody, so lookups and the changes that rely on it are refused.
 */
#include "knob/agent/knob_pairing_store.h"

#include "common/text/hex_digit.h"
#include "knob/agent/knob_authenticated_file.h"
#include "platform/crypto.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

/** Exactly 2 * size hex digits (either case) into out. */
bool parseHex (const std::string& token, uint8_t* out, size_t size)
{
    // The length test comes first, so the index 2 * i + 1 below stays inside the token. With size
    // 1, "a7" gives 10 * 16 + 7 = 167. A bad digit later in the token leaves the earlier bytes
    // already written to out, so callers must drop out when this returns false.
    if (token.size() != 2 * size)
        return false;
    for (size_t i = 0; i < size; ++i)
    {
        const int hi = hexDigitValue (token[2 * i]), lo = hexDigitValue (token[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t> (hi * 16 + lo);
    }
    return true;
}

void appendHex (std::string& out, const uint8_t* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i)
    {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

/** 1-19 decimal digits, no sign, at most the largest int64. */
bool parseTime (const std::string& token, int64_t& out)
{
    // Nineteen digits reach at most 9999999999999999999, which still fits in uint64, so the sum
    // below cannot wrap before it is compared with the int64 limit.
    if (token.empty() || token.size() > 19)
        return false;
    uint64_t value = 0;
    for (char c : token)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t> (c - '0');
    }
    if (value > static_cast<uint64_t> (std::numeric_limits<int64_t>::max()))
        return false;
    out = static_cast<int64_t> (value);
    return true;
}

// Accepts one character between low and high inclusive. For a carrier (1 to 3), "2" gives 2, while
// "0", "4" and "02" are refused.
bool parseDigit (const std::string& token, int low, int high, uint8_t& out)
{
    if (token.size() != 1 || token[0] < '0' + low || token[0] > '0' + high)
        return false;
    out = static_cast<uint8_t> (token[0] - '0');
    return true;
}

/** The tokens between single spaces up to the first line break (two spaces give an
    empty token, and so does a trailing one). */
std::vector<std::string> splitTokens (const std::string& content)
{
    // find_first_of gives npos when there is no line break, and min then picks the content's size.
    // Text after the first line break is ignored.
    const auto end = std::min (content.find_first_of ("\r\n"), content.size());
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;)
    {
        const auto space = content.find (' ', start);
        // A space beyond the line break counts as no space, so the last token stops at end. "a  b"
        // gives "a", "" and "b"; stray spaces thus change the token count, which the parsers check
        // exactly.
        const auto stop = space == std::string::npos || space > end ? end : space;
        tokens.push_back (content.substr (start, stop - start));
        if (stop == end)
            return tokens;
        start = stop + 1;
    }
}

// The tokens of pairing.dat include pairing keys as hex text, so load calls this on each path that
// leaves after splitting.
void wipeTokens (std::vector<std::string>& tokens)
{
    for (auto& t : tokens)
        wipeText (t);
}
} // namespace

// Each copy of a record carries the key, so locals, rollback copies and erased entries wipe theirs
// when they go out of scope.
KnobRecord::~KnobRecord() { Platform::wipe (key.data(), key.size()); }

// Seconds and nanoseconds become milliseconds: 5 s and 250000000 ns give 5250. A clock set before
// 1970 yields 0, so the result is never negative; parseTime accepts no sign.
int64_t knobWallClockMs()
{
    timespec now {};
    ::clock_gettime (CLOCK_REALTIME, &now);
    const auto ms = static_cast<int64_t> (now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return ms < 1 ? 0 : ms;
}

// Reserving one place more than maxRecords keeps the vector from reallocating while it fills,
// which would move the keys to new memory.
KnobPairingStore::KnobPairingStore() : wallClock (&knobWallClockMs) { records.reserve (maxRecords + 1); }

KnobPairingStore::~KnobPairingStore() { wipeRecords (records); }

void KnobPairingStore::setFolders (const juce::File& base)
{
    baseFolder = base;
    knobFolder = base.getChildFile ("knob");
    hostIdentityPath = knobFolder.getChildFile ("host_id.dat");
    pairingPath = knobFolder.getChildFile ("pairing.dat");
}

void KnobPairingStore::emit (const juce::String& line) const
{
    if (trace)
        trace (line);
}

// A null pointer and an id of eight zero bytes both mean "no knob". The zero id also stands for
// "no active knob", in memory and in the file, so no record may carry it.
bool KnobPairingStore::isNone (const uint8_t* id) noexcept
{
    if (id == nullptr)
        return true;
    for (int i = 0; i < 8; ++i)
        if (id[i] != 0)
            return false;
    return true;
}

juce::String KnobPairingStore::idText (const uint8_t* id)
{
    std::string out;
    appendHex (out, id, 8);
    return juce::String (out);
}

const char* KnobPairingStore::carrierName (uint8_t carrier) noexcept
{
    switch (carrier)
    {
        case 1: return "wifi";
        case 2: return "ble";
        case 3: return "usb";
        default: return "none";
    }
}

void KnobPairingStore::wipeRecords (std::vector<KnobRecord>& list) noexcept
{
    for (auto& r : list)
        Platform::wipe (r.key.data(), r.key.size());
    list.clear();
}

// Returns -1 for an unknown knob, for no knob and for any knob while the store is damaged. The
// index holds only until records changes.
int KnobPairingStore::indexOf (const uint8_t* id) const
{
    if (damaged || isNone (id))
        return -1;
    for (size_t i = 0; i < records.size(); ++i)
        if (std::memcmp (records[i].id.data(), id, 8) == 0)
            return static_cast<int> (i);
    return -1;
}

// The pointer leads into records, so it must not be kept across a forget, a load or anything else
// that changes the list.
const KnobRecord* KnobPairingStore::find (const uint8_t* id) const
{
    const int at = indexOf (id);
    return at < 0 ? nullptr : &records[static_cast<size_t> (at)];
}

// A stored identity is used only if its MAC verifies and its text is "h1 " plus 32 hex digits, 35
// characters in all. Otherwise a new one is drawn and written; a missing file does this without
// the warning. When the write fails the result is false, though the new identity stays in memory
// for this run.
bool KnobPairingStore::loadOrCreateHostIdentity (const std::function<void (uint8_t*, size_t)>& random)
{
    auto read = readAuthenticatedFile (hostIdentityPath, KnobFileLabel::hostId);
    if (read.ok)
    {
        auto text = read.content;
        while (! text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        std::array<uint8_t, 16> identity {};
        if (text.size() == 35 && text.compare (0, 3, "h1 ") == 0 && parseHex (text.substr (3), identity.data(), identity.size()))
        {
            hostIdentity = identity;
            return true;
        }
    }
    if (read.present)
        emit ("pairing store: host_id.dat is unreadable or its MAC does not verify " + dash
              + " regenerating the host identity; a knob paired to the old identity will refuse this host until it is re-paired (press-and-hold on the device)");

    random (hostIdentity.data(), hostIdentity.size());
    std::string content = "h1 ";
    appendHex (content, hostIdentity.data(), hostIdentity.size());
    if (! writeAuthenticatedFile (hostIdentityPath, content, KnobFileLabel::hostId))
    {
        emit ("pairing store: could not write " + hostIdentityPath.getFullPathName());
        return false;
    }
    emit ("pairing store: new host identity " + juce::String (content.substr (3, 8)) + "...");
    return true;
}

// Reads the lists k3 to k6, whose records have 4, 5, 7 or 8 fields; each longer form appends
// fields to the shorter one. On failure, records and active may be partly filled, so the caller
// must clear both.
bool KnobPairingStore::parseList (const std::vector<std::string>& tokens, int perRecord)
{
    if (tokens.size() < 3 || ! parseHex (tokens[1], active.data(), active.size()))
        return false;
    const auto& countToken = tokens[2];
    // At most two digits are let through, so stoi can neither throw nor overflow.
    if (countToken.empty() || countToken.size() > 2 || countToken.find_first_not_of ("0123456789") != std::string::npos)
        return false;
    const auto count = static_cast<size_t> (std::stoi (countToken));
    // The token count must match exactly: two k6 records need 2 * 8 + 3 = 19 tokens. This also
    // keeps each t[...] below within the vector.
    if (count > maxRecords || tokens.size() != count * static_cast<size_t> (perRecord) + 3)
        return false;

    for (size_t n = 0; n < count; ++n)
    {
        const auto* t = &tokens[3 + n * static_cast<size_t> (perRecord)];
        KnobRecord r;
        if (! parseHex (t[0], r.id.data(), 8) || isNone (r.id.data()) || ! parseHex (t[1], r.key.data(), 32)
            || ! parseTime (t[2], r.pairedAt) || ! parseDigit (t[3], 1, 3, r.carrier))
            return false;
        // Two records with one id would make a lookup depend on their order, so a duplicate
        // refuses the whole list.
        for (const auto& earlier : records)
            if (earlier.id == r.id)
                return false;
        // A k3 record has no last-seen time, so the pairing time takes its place; longer forms
        // overwrite it next.
        r.lastSeen = r.pairedAt;
        if (perRecord >= 5 && ! parseTime (t[4], r.lastSeen))
            return false;
        if (perRecord >= 7)
        {
            if (t[5] != "-")
            {
                // An address is 12 hex digits followed by its type digit, of which only '0' is
                // accepted; "-" means none is recorded.
                if (t[5].size() != 13 || t[5][12] != '0' || ! parseHex (t[5].substr (0, 12), r.address.data(), 6))
                    return false;
                if (std::all_of (r.address.begin(), r.address.end(), [] (uint8_t b) { return b == 0; }))
                    return false;
                r.hasAddress = true;
            }
            if (t[6] != "0" && t[6] != "1")
                return false;
            r.bonded = t[6] == "1";
        }
        if (perRecord >= 8 && ! parseDigit (t[7], 0, 9, r.armsSpent))
            return false;
        records.push_back (r);
    }
    // The active knob must be none or one of the listed records.
    return isNone (active.data()) || std::any_of (records.begin(), records.end(), [this] (const KnobRecord& r) { return r.id == active; });
}

void KnobPairingStore::load()
{
    if (juce::File (pairingPath.getFullPathName() + ".tmp").exists())
        emit ("pairing store: " + pairingPath.getFullPathName()
              + ".tmp already exists. This is a WARNING, not a failure and not something this process acts on: the next write deletes it if it can, and refuses to write if it cannot.");

    // Everything is reset before reading, so a second load cannot mix old records with new ones. A
    // missing file then leaves an empty, undamaged store, while a file that is present but fails
    // its check marks it damaged.
    wipeRecords (records);
    active = {};
    damaged = false;

    auto read = readAuthenticatedFile (pairingPath, KnobFileLabel::pairing);
    if (! read.ok)
    {
        if (read.present)
        {
            damaged = true;
            emit ("pairing store: pairing.dat is unreadable or its MAC does not verify (a changed machine fingerprint, an older list format, or a torn file) "
                  + dash + " the store is DAMAGED; every knob is refused until the next completed pairing replaces it, or Forget");
        }
        return;
    }

    auto tokens = splitTokens (read.content);
    const auto& c = read.content;
    // rfind with position 0 tests only the start of the text. Any other prefix gives 0 and goes to
    // the k2 branch, which refuses whatever is not a k2 line.
    const int perRecord = c.rfind ("k3 ", 0) == 0 ? 4 : c.rfind ("k4 ", 0) == 0 ? 5 : c.rfind ("k5 ", 0) == 0 ? 7 : c.rfind ("k6 ", 0) == 0 ? 8 : 0;
    if (perRecord > 0)
    {
        if (! parseList (tokens, perRecord))
        {
            wipeRecords (records);
            active = {};
            damaged = true;
            wipeTokens (tokens);
            emit ("pairing store: pairing.dat verified but the knob list does not parse (a newer format, or more than 10 records) " + dash
                  + " DAMAGED; the next completed pairing replaces it, or Forget clears it");
            return;
        }
    }
    else
    {
        KnobRecord r;
        const bool parsed = tokens.size() == 5 && tokens[0] == "k2" && parseHex (tokens[1], r.id.data(), 8) && ! isNone (r.id.data())
                            && parseHex (tokens[2], r.key.data(), 32) && parseTime (tokens[3], r.pairedAt)
                            && parseDigit (tokens[4], 1, 3, r.carrier);
        wipeTokens (tokens);
        if (! parsed)
        {
            damaged = true;
            emit ("pairing store: pairing.dat verified but does not parse " + dash + " DAMAGED; the next completed pairing replaces it, or Forget clears it");
            return;
        }
        r.lastSeen = r.pairedAt;
        records.push_back (r);
        active = r.id;
        emit ("pairing store: read a pre-list (k2) pairing " + dash
              + " it is now the one entry in the list, and it is the active knob; the next write upgrades the file to k6");
    }
    wipeTokens (tokens);

    juce::StringArray list;
    for (const auto& r : records)
        list.add (idText (r.id.data()) + " (" + carrierName (r.carrier) + ")");
    emit ("pairing store: " + juce::String (records.size()) + " knob(s) known: " + list.joinIntoString (", ") + "; active "
          + (isNone (active.data()) ? juce::String ("none") : idText (active.data())));
}

// The field order must match what parseList reads for k6: id, key, pairing time, carrier, last
// seen, address or "-", bond flag, arms spent.
std::string KnobPairingStore::composeContent() const
{
    std::string out = "k6 ";
    appendHex (out, active.data(), 8);
    out += " " + std::to_string (records.size());
    for (const auto& r : records)
    {
        out += ' ';
        appendHex (out, r.id.data(), 8);
        out += ' ';
        appendHex (out, r.key.data(), 32);
        out += " " + std::to_string (r.pairedAt) + " " + std::to_string (int (r.carrier)) + " " + std::to_string (r.lastSeen) + " ";
        if (r.hasAddress)
        {
            appendHex (out, r.address.data(), 6);
            out += static_cast<char> ('0' + std::min<int> (r.addressType, 9));
        }
        else
        {
            out += '-';
        }
        out += r.bonded ? " 1 " : " 0 ";
        // Capped at 9 so that the field stays one digit, as parseDigit demands; a value of 12 is
        // written as 9.
        out += static_cast<char> ('0' + std::min<int> (r.armsSpent, 9));
    }
    return out;
}

bool KnobPairingStore::save()
{
    auto content = composeContent();
    const bool written = writeAuthenticatedFile (pairingPath, content, KnobFileLabel::pairing);
    // The text holds the keys in hex, so it is wiped whether or not the write succeeded.
    wipeText (content);
    if (! written)
        emit ("pairing store: could not write " + pairingPath.getFullPathName());
    return written;
}

bool KnobPairingStore::setActiveKnob (const uint8_t* id)
{
    if (damaged || isNone (id) || indexOf (id) < 0)
        return false;
    // The knob is already active, so the call succeeds without a file write.
    if (std::memcmp (active.data(), id, 8) == 0)
        return true;
    const auto previous = active;
    std::memcpy (active.data(), id, 8);
    if (! save())
    {
        active = previous;
        return false;
    }
    emit ("pairing store: active knob is now " + idText (id));
    return true;
}

void KnobPairingStore::noteSeen (const uint8_t* id, int64_t now)
{
    const int at = indexOf (id);
    if (at < 0)
        return;
    auto& record = records[static_cast<size_t> (at)];
    const auto old = record.lastSeen;
    // The unsigned difference skips sightings less than 60000 ms after the recorded one: 59999
    // returns, 60000 goes on. If the clock went back, the difference wraps to a huge number and
    // the sighting is still considered.
    if (static_cast<uint64_t> (now) - static_cast<uint64_t> (old) <= 59999)
        return;
    // A record already later than all others keeps its place in the order, so a new time would
    // cost a write and change nothing. A tie counts as not newest. With a single record the loop
    // finds no rival, and its time is left alone.
    bool newest = true;
    for (size_t i = 0; i < records.size(); ++i)
        if (static_cast<int> (i) != at && records[i].lastSeen >= old)
            newest = false;
    if (newest)
        return;
    record.lastSeen = now;
    if (! save())
    {
        records[static_cast<size_t> (at)].lastSeen = old;
        emit ("pairing store: could not record that device " + idText (id) + " was seen " + dash + " its place in the eviction order is unchanged");
    }
}

bool KnobPairingStore::forget (const uint8_t* id)
{
    if (records.empty())
        return false;
    const int at = indexOf (id);
    if (at < 0)
        return false;
    // The full list is copied before the erase so that a failed write can restore both the record
    // and its position. The copy holds keys and is wiped on both paths.
    std::vector<KnobRecord> copy = records;
    const auto previousActive = active;
    const bool wasActive = std::memcmp (active.data(), id, 8) == 0;
    const auto text = idText (id); // id may point into the record removed below
    records.erase (records.begin() + at);
    if (wasActive)
        active = {};
    if (! save())
    {
        records = copy;
        active = previousActive;
        wipeRecords (copy);
        return false;
    }
    wipeRecords (copy);
    emit ("pairing store: forgot device " + text + (wasActive ? " (it was the active knob)" : "") + " " + dash + " "
          + juce::String (records.size()) + " knob(s) left");
    return true;
}

bool KnobPairingStore::forgetAll()
{
    // The file goes first: if it cannot be deleted, the records stay, since clearing memory alone
    // would bring the knobs back at the next load. A missing file counts as deleted. Success also
    // ends the damaged state.
    if (pairingPath.existsAsFile() && ! pairingPath.deleteFile())
    {
        emit ("pairing store: could NOT delete pairing.dat " + dash + " the records are KEPT, because the file is what the next start will read");
        return false;
    }
    juce::File (pairingPath.getFullPathName() + ".tmp").deleteFile();
    wipeRecords (records);
    active = {};
    damaged = false;
    emit ("pairing store: every record forgotten");
    return true;
}

// Returns 0 if the bond was already recorded, 1 if it is now written, 2 if the knob is not found,
// and 3 if the write failed and the flag was taken back.
int KnobPairingStore::noteBluetoothBond (const uint8_t* id)
{
    const int at = indexOf (id);
    if (at < 0)
        return 2;
    auto& record = records[static_cast<size_t> (at)];
    if (record.bonded)
        return 0;
    record.bonded = true;
    if (save())
        return 1;
    records[static_cast<size_t> (at)].bonded = false;
    emit ("pairing store: could not record that device " + idText (id) + " holds a Bluetooth bond here " + dash + " the record is unchanged");
    return 3;
}

bool KnobPairingStore::setBluetoothAddress (const uint8_t* id, const uint8_t* address)
{
    if (address == nullptr || records.empty())
        return false;
    const int at = indexOf (id);
    if (at < 0)
        return false;
    auto& record = records[static_cast<size_t> (at)];
    // Repeating the stored address succeeds without a write. A stored address of another type does
    // not match and is replaced as type 0.
    if (record.hasAddress && record.addressType == 0 && std::memcmp (record.address.data(), address, 6) == 0)
        return true;
    // The whole record is saved, because the flag, the address and its type change together and
    // must be restored together.
    const auto old = record;
    record.hasAddress = true;
    std::memcpy (record.address.data(), address, 6);
    record.addressType = 0;
    if (save())
        return true;
    records[static_cast<size_t> (at)] = old;
    emit ("pairing store: could not record device " + idText (id) + "'s Bluetooth address " + dash + " the record is unchanged");
    return false;
}
} // namespace RezovErizo
