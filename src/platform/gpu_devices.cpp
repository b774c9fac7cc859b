/*
 * Turns what the OpenCL runtime lists into GpuDevice values, platform by platform and device by
 * device. A device first passes a filter on its type, which decides whether it is counted, and
 * then a usability check, which decides whether it is returned. For those left, optional queries
 * fill the properties, and an identifier is hashed from the best key the driver offers. The small
 * query helpers turn OpenCL's status codes into an empty string or a bool, so one failed query
 * never ends the enumeration. No state is kept between calls.
 */
#include "platform/gpu_devices.h"

#include "platform/gpu_opencl_api.h"

#include <CL/cl_ext.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace RezovErizo::Platform
{
namespace
{
// Far more than any machine has; the lists are read in one call each.
constexpr cl_uint kMaxPlatforms = 32;
constexpr cl_uint kMaxDevicesPerPlatform = 64;
constexpr std::size_t kUuidBytes = 16;

// Asks for the size first and then for the text. A failure gives an empty string, which the caller
// cannot tell from an empty name; here that only leaves a part of the name key blank.
juce::String platformText (const detail::OpenClApi& cl, cl_platform_id platform, cl_platform_info what)
{
    std::size_t size = 0;
    if (cl.clGetPlatformInfo (platform, what, 0, nullptr, &size) != CL_SUCCESS || size == 0)
        return {};
    std::string text (size, '\0');
    if (cl.clGetPlatformInfo (platform, what, size, text.data(), nullptr) != CL_SUCCESS)
        return {};
    // The size OpenCL reports includes the terminating null, so the text is read up to the first
    // null rather than by its size.
    return juce::String::fromUTF8 (text.c_str());
}

// Unlike platformText, this tells failure from an empty text: a size of 0 succeeds with an empty
// result, and on failure result is left as it was.
bool deviceText (const detail::OpenClApi& cl, cl_device_id device, cl_device_info what, juce::String& result)
{
    std::size_t size = 0;
    if (cl.clGetDeviceInfo (device, what, 0, nullptr, &size) != CL_SUCCESS)
        return false;
    std::string text (size, '\0');
    if (size > 0 && cl.clGetDeviceInfo (device, what, size, text.data(), nullptr) != CL_SUCCESS)
        return false;
    result = juce::String::fromUTF8 (text.c_str());
    return true;
}

template <typename Value>
bool deviceValue (const detail::OpenClApi& cl, cl_device_id device, cl_device_info what, Value& value)
{
    // Read into a local so that value changes only on success: callers that ignore the return
    // value keep the default they set.
    Value read {};
    if (cl.clGetDeviceInfo (device, what, sizeof (Value), &read, nullptr) != CL_SUCCESS)
        return false;
    value = read;
    return true;
}

/** "OpenCL 1.2 ...", "OpenCL 3.0 ...": at least 1.2. */
bool supportsOpenCl12 (const juce::String& version)
{
    if (! version.startsWith ("OpenCL "))
        return false;
    // "OpenCL 1.1 abc" gives "1.1", so major 1 and minor 1, which is refused; "OpenCL 3.0 abc"
    // passes on its major number alone, whatever the minor is.
    const auto number = version.substring (7).upToFirstOccurrenceOf (" ", false, false);
    const int major = number.upToFirstOccurrenceOf (".", false, false).getIntValue();
    const int minor = number.fromFirstOccurrenceOf (".", false, false).getIntValue();
    return major > 1 || (major == 1 && minor >= 2);
}

// A non-cryptographic hash is enough for a stable identifier, and unlike the
// crypto library it keeps no per-thread state on the probe's thread.
std::uint64_t hashToIdentifier (const juce::String& key)
{
    const auto utf8 = key.toUTF8();
    // sizeInBytes counts the terminating null, which is kept out of the hash.
    const std::uint64_t identifier = XXH3_64bits (utf8.getAddress(), utf8.sizeInBytes() - 1);
    // 0 is the identifier of default-made properties, so a hash of 0 becomes 1.
    return identifier != 0 ? identifier : 1;
}
} // namespace

bool cpuDevicesAdmittedBySetting()
{
    const char* value = std::getenv (kAllowCpuDevicesVariable);
    return value != nullptr && std::strcmp (value, "1") == 0;
}

GpuDeviceEnumeration enumerateGpuDevices()
{
    return enumerateGpuDevices (GpuRuntime::shared(), cpuDevicesAdmittedBySetting());
}

GpuDeviceEnumeration enumerateGpuDevices (const std::shared_ptr<const GpuRuntime>& runtime, bool admitCpuDevices)
{
    GpuDeviceEnumeration result;

    if (runtime == nullptr || ! runtime->isAvailable())
    {
        result.failureText = runtime != nullptr ? runtime->getFailureText() : juce::String ("no GPU layer");
        return result;
    }

    const auto& cl = runtime->entryPoints();
    cl_platform_id platforms[kMaxPlatforms] {};
    cl_uint platformCount = 0;
    const cl_int listed = cl.clGetPlatformIDs (kMaxPlatforms, platforms, &platformCount);

    if (listed != CL_SUCCESS || platformCount == 0)
    {
        result.failureText = "no OpenCL platform is installed ("
                           + juce::String (detail::openClErrorName (listed)) + ")";
        return result;
    }

    // From here on the list counts as available, even if no device turns out to be usable and the
    // result is empty.
    result.listAvailable = true;
    std::map<juce::String, std::uint32_t> identicalSoFar; // name key -> devices with it seen before

    // OpenCL reports how many platforms exist, which may be more than the array took, so the count
    // is clamped before indexing. The device loop does the same.
    for (cl_uint p = 0; p < std::min (platformCount, kMaxPlatforms); ++p)
    {
        const auto platformName = platformText (cl, platforms[p], CL_PLATFORM_NAME);
        const auto platformVendor = platformText (cl, platforms[p], CL_PLATFORM_VENDOR);

        cl_device_id devices[kMaxDevicesPerPlatform] {};
        cl_uint deviceCount = 0;

        if (cl.clGetDeviceIDs (platforms[p], CL_DEVICE_TYPE_ALL, kMaxDevicesPerPlatform, devices, &deviceCount) != CL_SUCCESS)
            continue; // CL_DEVICE_NOT_FOUND: a platform without devices

        for (cl_uint d = 0; d < std::min (deviceCount, kMaxDevicesPerPlatform); ++d)
        {
            const cl_device_id device = devices[d];
            cl_device_type type = 0;

            if (! deviceValue (cl, device, CL_DEVICE_TYPE, type))
                continue;

            // The type is a set of bits. The CPU bit decides first: a device with both CPU and GPU
            // bits follows admitCpuDevices.
            const bool cpuType = (type & CL_DEVICE_TYPE_CPU) != 0;
            const bool computeType = (type & (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR)) != 0;

            const bool admitted = cpuType ? admitCpuDevices : computeType;
            if (! admitted)
                continue;

            // Counted before the usability checks, so entryCount can be larger than the number of
            // devices returned.
            ++result.entryCount;

            GpuDeviceProperties properties;
            cl_bool available = CL_FALSE, compiler = CL_FALSE, unified = CL_FALSE;
            cl_uint vendorId = 0;
            cl_ulong globalMemory = 0;

            juce::String version;

            // An entry yields a device only when it can run kernels compiled at run time,
            // with the OpenCL 1.2 commands the layer encodes (fills, markers).
            if (! deviceText (cl, device, CL_DEVICE_NAME, properties.name)
                || ! deviceValue (cl, device, CL_DEVICE_AVAILABLE, available) || available == CL_FALSE
                || ! deviceValue (cl, device, CL_DEVICE_COMPILER_AVAILABLE, compiler) || compiler == CL_FALSE
                || ! deviceText (cl, device, CL_DEVICE_VERSION, version) || ! supportsOpenCl12 (version))
                continue;

            // These three are optional: a failed query leaves 0 or false and the device is still
            // listed.
            deviceValue (cl, device, CL_DEVICE_VENDOR_ID, vendorId);
            deviceValue (cl, device, CL_DEVICE_GLOBAL_MEM_SIZE, globalMemory);
            deviceValue (cl, device, CL_DEVICE_HOST_UNIFIED_MEMORY, unified);

            unsigned char uuid[kUuidBytes] {};
            // A driver may answer with a UUID of zeros only; that counts as none, or unrelated
            // devices would share one identifier.
            const bool hasUuid = cl.clGetDeviceInfo (device, CL_DEVICE_UUID_KHR, sizeof (uuid), uuid, nullptr) == CL_SUCCESS
                              && std::any_of (std::begin (uuid), std::end (uuid), [] (unsigned char byte) { return byte != 0; });
            cl_device_pci_bus_info_khr pci {};
            const bool hasPci = deviceValue (cl, device, CL_DEVICE_PCI_BUS_INFO_KHR, pci);

            const juce::String nameKey = platformName + "\n" + platformVendor + "\n" + juce::String (vendorId)
                                       + "\n" + properties.name + "\n" + juce::String (static_cast<juce::int64> (type));
            // The first device with a given key gets rank 0, the next identical one rank 1.
            // Devices skipped above take no rank.
            const std::uint32_t rank = identicalSoFar[nameKey]++;

            // The prefix keeps the three kinds of key apart. A card at domain 0, bus 3, device 0,
            // function 0 hashes "pci", a line break and "0:3:0.0". Changing the text of a key
            // changes the identifiers made from it.
            if (hasUuid)
                properties.identifier = hashToIdentifier ("uuid\n" + juce::String::toHexString (uuid, static_cast<int> (kUuidBytes), 0));
            else if (hasPci)
                properties.identifier = hashToIdentifier ("pci\n" + juce::String (pci.pci_domain) + ":" + juce::String (pci.pci_bus)
                                                          + ":" + juce::String (pci.pci_device) + "." + juce::String (pci.pci_function));
            else
                properties.identifier = hashToIdentifier ("name\n" + nameKey + "\n" + juce::String (rank));

            properties.cpuType = cpuType;
            properties.unifiedMemory = unified != CL_FALSE;
            // A GPU in host memory is the integrated one; OpenCL does not say more.
            properties.lowPower = ! cpuType && properties.unifiedMemory;
            // OpenCL does not tell whether a GPU drives a display; only CPU and
            // accelerator devices are known to drive none.
            properties.headless = cpuType || (type & CL_DEVICE_TYPE_GPU) == 0;
            properties.recommendedMaxWorkingSetSize = globalMemory;

            // Tested before the PCI address, because an integrated GPU can report one too and
            // would otherwise be taken for a card in a slot.
            if (cpuType || properties.unifiedMemory)
            {
                properties.location = GpuDeviceLocation::BuiltIn;
                properties.locationNumber = 0;
            }
            else if (hasPci)
            {
                properties.location = GpuDeviceLocation::Slot;
                properties.locationNumber = pci.pci_bus;
            }
            else
            {
                properties.location = GpuDeviceLocation::Unspecified;
                // The index in the platform's own list, which also counts the entries skipped
                // above.
                properties.locationNumber = d;
            }

            GpuDevice entry;
            // The entry shares ownership of the runtime, so its handles can still be used after
            // the caller lets go of its own pointer.
            entry.runtime = runtime;
            entry.platform = platforms[p];
            entry.device = device;
            entry.properties = std::move (properties);
            result.devices.push_back (std::move (entry));
        }
    }

    return result;
}
} // namespace RezovErizo::Platform
