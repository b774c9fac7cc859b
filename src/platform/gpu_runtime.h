#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Platform
{
namespace detail
{
struct OpenClApi;
}

/** The GPU compute runtime of this machine: the OpenCL ICD loader, opened with dlopen
    so that the program loads and runs (on the CPU) where no OpenCL is installed.

    Every entry point the layer uses is resolved once, when the library is loaded; a
    library that cannot be opened, or that lacks one of them, leaves the runtime
    unavailable, with a failure text that starts with "no GPU layer". The library is
    never closed again: drivers keep threads and exit handlers that must outlive every
    user of it.

    Thread safety: all functions may be called from any thread. */
class GpuRuntime
{
public:
    /** The ICD loader's name. */
    static constexpr const char* kDefaultLibraryName = "libOpenCL.so.1";
    /** Environment variable naming another library for the process's runtime, so a test
        run can act as a machine without OpenCL. */
    static constexpr const char* kLibraryNameVariable = "REZOVERIZO_OPENCL_LIBRARY";

    /** The process's runtime, loaded on first use from the library that
        kLibraryNameVariable names, or else kDefaultLibraryName. Never null. */
    static std::shared_ptr<const GpuRuntime> shared();

    /** A runtime loaded from the named library (a file name looked up the usual way, or a
        path); an unavailable one when it cannot be loaded. Never null. */
    static std::shared_ptr<const GpuRuntime> load (const juce::String& libraryName);

    ~GpuRuntime();

    GpuRuntime (const GpuRuntime&) = delete;
    GpuRuntime& operator= (const GpuRuntime&) = delete;

    /** True when the library was loaded and has every entry point. */
    bool isAvailable() const noexcept { return api != nullptr; }

    /** Why the runtime is unavailable ("no GPU layer: ..."); empty when it is available. */
    const juce::String& getFailureText() const noexcept { return failureText; }

    /** The library the runtime was loaded from (as asked for). */
    const juce::String& getLibraryName() const noexcept { return libraryName; }

    /** The resolved entry points; only valid while isAvailable(). Internal to the layer. */
    const detail::OpenClApi& entryPoints() const noexcept { return *api; }

private:
    explicit GpuRuntime (const juce::String& name);

    juce::String libraryName;
    juce::String failureText;
    std::unique_ptr<detail::OpenClApi> api; // null while unavailable
};
} // namespace RezovErizo::Platform
