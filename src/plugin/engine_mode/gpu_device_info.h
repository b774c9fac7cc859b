#pragma once

#include "platform/gpu_devices.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Gpu
{
/** Verdict words of the capability probe. */
namespace VerdictWords
{
/** No verdict is published yet (also what waiters of an abandoned probe receive). */
constexpr const char* probing = "probing";
/** At least one device was listed and read. */
constexpr const char* ok = "ok";
/** The device list is unavailable or empty. */
constexpr const char* noRuntime = "no_runtime";
/** The list has entries, but none of them yields a device. */
constexpr const char* noDevice = "no_device";
/** The probe thread could not be started. */
constexpr const char* engineFailed = "engine_failed";
} // namespace VerdictWords

/** The probe's answer. A value, copied freely. */
struct Verdict
{
    bool available = false;                       // true only when reason is "ok"
    juce::String reason { VerdictWords::probing };
    /** Name of the preferred GPU when reason is "ok" (the first usable entry that is
        not integrated, else the first usable entry); empty otherwise. */
    juce::String preferredDevice;

    bool operator== (const Verdict&) const = default;
};

/** One GPU as the probe read it, or the CPU entry. */
struct DeviceInfo
{
    /** The device's identifier (registryIdToHex of the platform's identifier), or
        "cpu" for the CPU entry. */
    juce::String id;
    juce::String name;
    /** Location word, ":" and the location number ("builtIn:0"); empty for the CPU. */
    juce::String location;
    std::int32_t vendorId = 0;
    bool isCpu = false;
    bool integrated = false;      // low power, or else unified memory
    bool hasDisplay = false;      // not headless
    std::uint32_t dedicatedMemoryMb = 0;  // workingSetMb without unified memory, else 0
    std::uint32_t workingSetMb = 0;
    bool usable = false;
    juce::String reason;

    bool operator== (const DeviceInfo&) const = default;
};

/** Identifier of the CPU entry, and the device of a CPU engine request. */
constexpr const char* cpuDeviceId = "cpu";

/** The entry that stands for running on the CPU; always first in a device snapshot. */
DeviceInfo cpuDeviceEntry();

/** The location text of a device: "builtIn", "slot", "external" or "unspecified",
    ":" and the number in decimal. */
juce::String locationText (Platform::GpuDeviceLocation location, std::uint32_t locationNumber);

/** The record of one probed device (usable, reason "ok"). */
DeviceInfo deviceInfoFor (const Platform::GpuDeviceProperties& properties);
} // namespace RezovErizo::Gpu
