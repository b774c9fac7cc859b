#pragma once

#include "platform/audio/audio_property_service.h"

namespace RezovErizo::Platform::Audio
{
/** The null sinks of this layer's muted taps, as the server lists them. */
namespace PulseTapSink
{
/** The null sink's description and the name stem of its sinks. */
inline constexpr const char* description = "Tessaly Desktop system audio";
inline constexpr const char* namePrefix = "tessaly_desktop_system_audio";
/** The null sink's property that keeps the default sink it replaced. */
inline constexpr const char* previousDefaultProperty = "previousDefaultSink";
/** And the index of the client that made it: while that client is connected, its sink is in
    use (a second instance, a one-shot run, leaves it alone); once it is gone, it is left over. */
inline constexpr const char* ownerClientProperty = "ownerClient";
} // namespace PulseTapSink

/** Object id ranges of the layer's own objects: each aggregate has four stream ids from
    firstAggregateStream on, each device two from firstDeviceStream (input, output), and a
    client's id is firstClient + its index on the server. Devices count up from the system
    object's id. */
namespace PulseObjects
{
inline constexpr AudioObjectId firstAggregate = 0x30000;
inline constexpr AudioObjectId firstTap = 0x40000;
inline constexpr AudioObjectId firstDeviceStream = 0x50000;
inline constexpr AudioObjectId firstClient = 0x70000;
inline constexpr AudioObjectId firstAggregateStream = 0x80000000u;
} // namespace PulseObjects
} // namespace RezovErizo::Platform::Audio
