/*
 * Builds the simulated audio worlds that tests run in. Device descriptions and a RoomPath are
 * filled in first and tied together by using the same uids, then handed to a new SimulatedWorld
 * along with the caller's choice of time. One room has a single device at both ends of its path,
 * the other has two separate devices.
 */
#include "support/standard_rooms.h"

namespace RezovErizo::Testing
{
using namespace Platform::Audio;

RoomPath loudspeakerPath()
{
    RoomPath path;
    path.outputUid = interfaceUid;
    path.outputChannel = 0;
    path.inputUid = interfaceUid;
    path.inputChannel = 0;
    path.impulseResponse = { 0.9f, 0.3f, -0.2f, 0.1f, 0.05f, -0.025f };
    // At 48 kHz, 120 frames are 2.5 ms of travel. The device's own latencies are set apart from
    // this, in studioInterface().
    path.delayFrames = 120;
    path.gain = 0.5f;
    return path;
}

SimulatedDeviceDescription studioInterface()
{
    SimulatedDeviceDescription device;
    device.name = "Studio Interface";
    device.uid = interfaceUid;
    device.modelUid = "Studio Interface:sim";
    device.inputLatency = 24;
    device.outputLatency = 32;
    device.defaultInput = device.defaultOutput = true;
    return device;
}

std::shared_ptr<SimulatedWorld> interfaceWithLoudspeaker (SimulatedTime time)
{
    return std::make_shared<SimulatedWorld> (std::vector { studioInterface() }, RoomDescription { { loudspeakerPath() }, {} }, time);
}

std::shared_ptr<SimulatedWorld> usbMicrophoneAndInterface (SimulatedTime time)
{
    SimulatedDeviceDescription microphone;
    microphone.name = "UMIK-1";
    microphone.uid = microphoneUid;
    microphone.modelUid = "UMIK-1:2752:0007";
    microphone.transport = Transport::usb;
    microphone.inputChannels = 1;
    microphone.outputChannels = 0;
    // At 48 kHz, 50 ppm is 2.4 frames a second, or 144 frames a minute against the interface.
    microphone.driftPpm = 50.0;
    microphone.defaultInput = true;

    SimulatedDeviceDescription speakers;
    speakers.name = "Studio Interface";
    speakers.uid = interfaceUid;
    speakers.inputChannels = 0;
    speakers.outputChannels = 2;
    speakers.defaultOutput = true;

    // Channels, delay, gain and response are left at RoomPath's defaults, so the uids alone define
    // this path.
    RoomPath path;
    path.outputUid = interfaceUid;
    path.inputUid = microphoneUid;
    return std::make_shared<SimulatedWorld> (std::vector { microphone, speakers }, RoomDescription { { path }, {} }, time);
}
} // namespace RezovErizo::Testing
