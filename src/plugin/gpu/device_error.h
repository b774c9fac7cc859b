#pragma once

namespace RezovErizo::Gpu::MetalBackend
{
/** Failure codes of the GPU compute functions and the grain device. */
enum class DeviceError : int
{
    Ok = 0,
    NoMetal = 1,
    DeviceNotFound = 2,
    DeviceFailed = 3,
    OutOfMemory = 4,
    WrongStorageMode = 5,
    LibraryFailed = 6,
    PipelineFailed = 7,
    EncoderFailed = 8,
    CommandFailed = 9,
    TimedOut = 10,
    FftFailed = 11
};

/** "ok", "no-metal", ... "fft-failed"; "unknown" for any other code. */
const char* deviceErrorText (int code) noexcept;

inline const char* deviceErrorText (DeviceError error) noexcept
{
    return deviceErrorText (static_cast<int> (error));
}
} // namespace RezovErizo::Gpu::MetalBackend
