#pragma once

#include <cstdint>

// The fixed bytes mixed into the knob's and the host's proofs. The knob's firmware
// carries the same values; the tests read this file to build their simulated knob, so
// keep each constant on one line in the form "inline constexpr uint8_t name[] = { ... };".
namespace RezovErizo::KnobHost::Proofs
{
/** The 2-byte tag at the start of the AUTH and AUTHOK proof input. */
inline constexpr uint8_t proofTag[] = { 0x51, 0x50 };
/** The role marker of the knob's proof (AUTH) and of the code exchange's knob side. */
inline constexpr uint8_t knobRole[] = { 0x4B };
/** The role marker of the host's proof (AUTHOK) and of the code exchange's host side. */
inline constexpr uint8_t hostRole[] = { 0x48 };
/** The ASCII label at the start of the BT_ADDRESS tag input ("QKADDR"). */
inline constexpr uint8_t btAddressLabel[] = { 0x51, 0x4B, 0x41, 0x44, 0x44, 0x52 };
/** The 2-byte tag at the start of a code-exchange round transcript ("QX"). */
inline constexpr uint8_t exchangeTranscriptTag[] = { 0x51, 0x58 };
/** The 2-byte tag at the start of the SEALED_SECRET tag input ("QS"). */
inline constexpr uint8_t sealTag[] = { 0x51, 0x53 };
/** The 18-byte ASCII label of the code exchange's key derivation ("QK code exchange 2"). */
inline constexpr uint8_t exchangeLabel[] = { 0x51, 0x4B, 0x20, 0x63, 0x6F, 0x64, 0x65, 0x20, 0x65, 0x78, 0x63, 0x68, 0x61, 0x6E, 0x67, 0x65, 0x20, 0x32 };
} // namespace RezovErizo::KnobHost::Proofs
