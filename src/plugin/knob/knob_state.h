#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace RezovErizo::KnobPlugin
{
/** A knob's device id: 8 bytes in the order the frames carry them. */
using KnobDeviceId = std::array<std::uint8_t, 8>;

/** The last L_STATUS from Tilmet. */
struct KnobStatusRecord
{
    std::uint8_t state = 0;  // 0 NO_DEVICE, 1 HANDSHAKE, 2 REFUSED, 3 PAIR_OFFERED, 4 CONNECTED, 5 PAIR_SEARCHING
    std::uint8_t detail = 0; // carrier of the connected knob
    std::uint8_t flags = 0;  // refusal reason
    std::uint8_t driver = 0; // 2: no instance drives the knob
    KnobDeviceId deviceId {};
    std::uint8_t bit7 = 0;   // the refusal needs newer software
    std::uint8_t bit6 = 0;   // Tilmet cannot reach knobs

    bool operator== (const KnobStatusRecord&) const = default;
};

/** The last firmware report. */
struct KnobFirmwareRecord
{
    KnobDeviceId deviceId {};
    std::uint32_t currentBuild = 0;
    std::uint32_t updateBuild = 0;
    std::uint8_t state = 0;
    std::uint8_t percent = 0;
    std::uint8_t result = 0;

    bool operator== (const KnobFirmwareRecord&) const = default;
};

/** This instance's radio pairing request and Tilmet's answer to it. */
struct RadioPairing
{
    bool open = false;       // this instance opened the pairing window
    std::uint8_t result = 0; // the pairing state Tilmet reported
    std::uint8_t carrier = 0;
    bool resultValid = false;
    bool asked = false;      // asked to open, no answer since
    bool withCode = false;
    bool codeEntered = false;
    std::int32_t problem = 0; // 0 none, 1 the request was not sent, 2 no answer in time
    std::int64_t deadlineMs = 0; // 0: none

    static constexpr std::int32_t notSent = 1;
    static constexpr std::int32_t noAnswer = 2;
    static constexpr std::int64_t answerWaitMs = 135000;
    static constexpr std::int64_t closeWaitMs = 5000;
};

/** One row of the known-knob list (L_KNOB_ROW). */
struct KnownKnob
{
    std::uint8_t generation = 0;
    std::uint8_t index = 0;
    std::uint8_t count = 0;
    std::uint8_t flags = 0; // bit 0 in use by this computer, bit 1 connected and authenticated
    std::uint8_t carrier = 0;
    KnobDeviceId deviceId {};
    std::int64_t pairedAt = 0; // ms since 1970
    std::int32_t firmwareBuild = 0;

    bool sameKnobAs (const KnownKnob& other) const noexcept
    {
        return flags == other.flags && carrier == other.carrier && deviceId == other.deviceId && pairedAt == other.pairedAt
               && firmwareBuild == other.firmwareBuild;
    }
};

/** The known-knob list as Tilmet sends it, row by row, and the last whole one. */
struct KnownKnobList
{
    static constexpr int maxRows = 16;

    std::array<KnownKnob, maxRows> staging {};
    std::array<KnownKnob, maxRows> committed {};
    std::uint8_t committedCount = 0;
    std::uint8_t expectedCount = 0;
    std::uint8_t generation = 0; // kept across a channel loss
    std::uint32_t receivedMask = 0;
    std::int64_t assemblyStart = 0;
    bool committedValid = false;
    bool assembling = false;
    bool incomplete = false;
};

/** What Tilmet last said of one knob (L_KNOB_NOTE). */
struct KnobNoteEntry
{
    KnobDeviceId deviceId {};
    std::uint8_t kind = 0; // 0 disconnected, 1 available, 2 unavailable, 3 connected
    std::uint8_t listed = 0;
    std::uint8_t selectable = 0;
    std::uint8_t carrier = 0;
};

/** Up to 16 notes; a new knob beyond that replaces the one updated longest ago. */
struct KnobNotes
{
    static constexpr int capacity = 16;

    std::array<KnobNoteEntry, capacity> entries {};
    std::array<std::uint32_t, capacity> stamps {};
    std::uint32_t clock = 0;
    std::uint8_t count = 0;

    const KnobNoteEntry* find (const KnobDeviceId& id) const noexcept
    {
        for (int i = 0; i < count; ++i)
            if (entries[static_cast<std::size_t> (i)].deviceId == id)
                return &entries[static_cast<std::size_t> (i)];
        return nullptr;
    }
};

/** Everything an instance knows of the knob, kept by the knob tick from Tilmet's events
    and by the page's knob functions; the page's knob panel is built from it. Message
    thread only. */
struct KnobPanelState
{
    bool wantsKnob = false;  // this instance asked for the knob
    bool knobTarget = false; // the knob drives this instance
    bool statusValid = false;
    KnobStatusRecord status;
    bool firmwareValid = false;
    KnobFirmwareRecord firmware;
    RadioPairing pairing;
    KnownKnobList list;
    KnobNotes notes;
};
} // namespace RezovErizo::KnobPlugin
