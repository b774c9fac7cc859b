#pragma once

#include "plugin/knob/knob_state.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** What the page's knob block is built from, read on the message thread. */
struct KnobPageInputs
{
    /** The instance's knob state; null while it has no knob client. */
    const KnobPlugin::KnobPanelState* panel = nullptr;
    /** The knob client's status (KnobClient::Status), instance id and whether its last
        connect found Tilmet not running. */
    std::uint8_t clientStatus = 0;
    std::uint32_t instanceId = 0;
    bool tilmetNotRunning = false;
    /** The Tilmet start decision (TilmetStartState's phase, detail and reason). */
    std::uint8_t startPhase = 0;
    std::uint8_t startDetail = 0;
    std::uint8_t startReason = 0;
    /** The shared store's linked flag and whether its sync works: another instance's
        knob is then followed here. */
    bool linkedFlag = false;
    bool syncAvailable = false;
};

/** The page's knob block (onState "knob"): status line and severity, firmware line, the
    helper start offer, the pairing offer and dialog, the known knobs (only once a list
    was received) and the system name, keys in the order the page's panel reads them.
    Message thread. */
juce::var buildKnobUiState (const KnobPageInputs& inputs);

/** True when the text is exactly 16 hexadecimal digits (either case) of an id that is
    not all zero; the pairs are the bytes in order. */
bool parseKnobId (const juce::String& text, KnobPlugin::KnobDeviceId& id);
/** 16 lowercase hexadecimal digits, two per byte in order. */
juce::String formatKnobId (const KnobPlugin::KnobDeviceId& id);
/** "Knob ·" and the uppercase digits of id bytes 4 and 5. */
juce::String knobShortName (const KnobPlugin::KnobDeviceId& id);
/** The status line for a knob another instance drives: mode 1 follows it here, mode 2
    offers to select it. */
juce::String describeFollowedKnob (int mode, const KnobPlugin::KnobDeviceId& id);

/** The system name the page's knob texts choose by: "macos", "windows" or "linux".
    Built once per process; any thread. */
const juce::String& knobOsName();
} // namespace RezovErizo
