#include "platform/gpu_runtime.h"

#include "platform/gpu_opencl_api.h"

#include <CL/cl_ext.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#if defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define REZOVERIZO_GPU_LEAK_CHECKED 1
// The program's default options: the sanitizer's runtime gives an empty text unless the
// program defines its own.
extern "C" const char* __asan_default_options();
 #endif
#endif

namespace RezovErizo::Platform
{
namespace detail
{
std::string openClErrorName (int error)
{
    const char* name = nullptr;

    switch (error)
    {
        case CL_SUCCESS: name = "CL_SUCCESS"; break;
        case CL_DEVICE_NOT_FOUND: name = "CL_DEVICE_NOT_FOUND"; break;
        case CL_DEVICE_NOT_AVAILABLE: name = "CL_DEVICE_NOT_AVAILABLE"; break;
        case CL_COMPILER_NOT_AVAILABLE: name = "CL_COMPILER_NOT_AVAILABLE"; break;
        case CL_MEM_OBJECT_ALLOCATION_FAILURE: name = "CL_MEM_OBJECT_ALLOCATION_FAILURE"; break;
        case CL_OUT_OF_RESOURCES: name = "CL_OUT_OF_RESOURCES"; break;
        case CL_OUT_OF_HOST_MEMORY: name = "CL_OUT_OF_HOST_MEMORY"; break;
        case CL_MEM_COPY_OVERLAP: name = "CL_MEM_COPY_OVERLAP"; break;
        case CL_BUILD_PROGRAM_FAILURE: name = "CL_BUILD_PROGRAM_FAILURE"; break;
        case CL_MAP_FAILURE: name = "CL_MAP_FAILURE"; break;
        case CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST: name = "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"; break;
        case CL_INVALID_VALUE: name = "CL_INVALID_VALUE"; break;
        case CL_INVALID_DEVICE: name = "CL_INVALID_DEVICE"; break;
        case CL_INVALID_CONTEXT: name = "CL_INVALID_CONTEXT"; break;
        case CL_INVALID_COMMAND_QUEUE: name = "CL_INVALID_COMMAND_QUEUE"; break;
        case CL_INVALID_MEM_OBJECT: name = "CL_INVALID_MEM_OBJECT"; break;
        case CL_INVALID_BUILD_OPTIONS: name = "CL_INVALID_BUILD_OPTIONS"; break;
        case CL_INVALID_PROGRAM: name = "CL_INVALID_PROGRAM"; break;
        case CL_INVALID_PROGRAM_EXECUTABLE: name = "CL_INVALID_PROGRAM_EXECUTABLE"; break;
        case CL_INVALID_KERNEL_NAME: name = "CL_INVALID_KERNEL_NAME"; break;
        case CL_INVALID_KERNEL: name = "CL_INVALID_KERNEL"; break;
        case CL_INVALID_ARG_INDEX: name = "CL_INVALID_ARG_INDEX"; break;
        case CL_INVALID_ARG_VALUE: name = "CL_INVALID_ARG_VALUE"; break;
        case CL_INVALID_ARG_SIZE: name = "CL_INVALID_ARG_SIZE"; break;
        case CL_INVALID_KERNEL_ARGS: name = "CL_INVALID_KERNEL_ARGS"; break;
        case CL_INVALID_WORK_GROUP_SIZE: name = "CL_INVALID_WORK_GROUP_SIZE"; break;
        case CL_INVALID_GLOBAL_WORK_SIZE: name = "CL_INVALID_GLOBAL_WORK_SIZE"; break;
        case CL_INVALID_EVENT: name = "CL_INVALID_EVENT"; break;
        case CL_INVALID_OPERATION: name = "CL_INVALID_OPERATION"; break;
        case CL_INVALID_BUFFER_SIZE: name = "CL_INVALID_BUFFER_SIZE"; break;
        case CL_PLATFORM_NOT_FOUND_KHR: name = "CL_PLATFORM_NOT_FOUND_KHR"; break;
        default: break;
    }

    return (name != nullptr ? std::string (name) : std::string ("OpenCL error")) + " (" + std::to_string (error) + ")";
}

#ifdef REZOVERIZO_GPU_LEAK_CHECKED
/** The value of the last use_sigaltstack in an option text; null when it has none. */
const char* lastSignalStackOption (const char* options)
{
    constexpr const char* key = "use_sigaltstack=";
    const char* value = nullptr;
    for (const char* at = options != nullptr ? std::strstr (options, key) : nullptr; at != nullptr; at = std::strstr (at + 1, key))
        value = at + std::strlen (key);
    return value;
}

/** AddressSanitizer builds: whether the sanitizer leaves alternate signal stacks alone.
    OpenCL drivers that compile with LLVM (PoCL) install heap-allocated alternate signal
    stacks on their compiler threads, which the sanitizer's thread-exit hook then unmaps
    as its own and aborts the process; whether such a thread runs at all depends on the
    driver's kernel cache and the CPU. ASAN_OPTIONS overrides the program's defaults. */
bool sanitizerLeavesSignalStacksAlone()
{
    const char* value = lastSignalStackOption (std::getenv ("ASAN_OPTIONS"));
    if (value == nullptr)
        value = lastSignalStackOption (__asan_default_options());
    return value != nullptr && (value[0] == '0' || std::strncmp (value, "false", 5) == 0);
}
#endif
} // namespace detail

GpuRuntime::GpuRuntime (const juce::String& name) : libraryName (name)
{
#ifdef REZOVERIZO_GPU_LEAK_CHECKED
    if (! detail::sanitizerLeavesSignalStacksAlone())
    {
        failureText = "no GPU layer: " + name
                    + " is not loaded under AddressSanitizer without use_sigaltstack=0 in ASAN_OPTIONS"
                      " (the OpenCL driver's compiler threads install alternate signal stacks of their own)";
        return;
    }
#endif

    // RTLD_LOCAL keeps the loader's symbols out of the process's global namespace, so a
    // host that brings its own OpenCL is not disturbed.
    void* handle = dlopen (name.toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

    if (handle == nullptr)
    {
        const char* reason = dlerror();
        failureText = "no GPU layer: " + name + " cannot be loaded"
                    + (reason != nullptr ? juce::String (" (") + reason + ")" : juce::String());
        return;
    }

    auto table = std::make_unique<detail::OpenClApi>();
    juce::String missing;

#define REZOVERIZO_OPENCL_RESOLVE(fn)                                               \
    table->fn = reinterpret_cast<decltype (table->fn)> (dlsym (handle, #fn));       \
    if (table->fn == nullptr && missing.isEmpty())                                  \
        missing = #fn;
    REZOVERIZO_OPENCL_ENTRY_POINTS (REZOVERIZO_OPENCL_RESOLVE)
#undef REZOVERIZO_OPENCL_RESOLVE

    if (missing.isNotEmpty())
    {
        // Closing here is safe: nothing of the library has run yet.
        dlclose (handle);
        failureText = "no GPU layer: " + name + " lacks " + missing;
        return;
    }

    api = std::move (table);
}

GpuRuntime::~GpuRuntime() = default;

std::shared_ptr<const GpuRuntime> GpuRuntime::load (const juce::String& name)
{
    return std::shared_ptr<const GpuRuntime> (new GpuRuntime (name));
}

std::shared_ptr<const GpuRuntime> GpuRuntime::shared()
{
    static const std::shared_ptr<const GpuRuntime> runtime = []
    {
        const char* configured = std::getenv (kLibraryNameVariable);
        return load (configured != nullptr && *configured != 0 ? juce::String::fromUTF8 (configured)
                                                                : juce::String (kDefaultLibraryName));
    }();
    return runtime;
}
} // namespace RezovErizo::Platform


#ifdef REZOVERIZO_GPU_LEAK_CHECKED
// Sanitized builds only: OpenCL drivers that compile kernels with LLVM (PoCL) keep the
// compiler's objects until the process ends, which the leak checker would report as
// leaks of every program that compiled a kernel. Weak, so a program can give its own.
extern "C" __attribute__ ((weak, visibility ("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libpocl.so\n"
           "leak:libLLVM\n";
}
#endif
