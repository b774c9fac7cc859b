#include "platform/loaded_images.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>

namespace RezovErizo::Platform
{
namespace
{
    constexpr std::array<std::string_view, 6> kSystemLibraryFolders {
        "/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/libexec/", "/System/"
    };

    // Plug-in formats whose bundles a distribution installs under its library folders.
    constexpr std::string_view kPluginFolder = "lv2";
    constexpr std::string_view kPluginBundleSuffix = ".lv2";

    bool isInsidePluginBundle (std::string_view path) noexcept
    {
        std::size_t start = 0;
        while (start < path.size())
        {
            const std::size_t slash = path.find ('/', start);
            if (slash == std::string_view::npos)
                return false; // the last component is the file itself
            const std::string_view folder = path.substr (start, slash - start);
            if (folder == kPluginFolder
                || (folder.size() > kPluginBundleSuffix.size() && folder.ends_with (kPluginBundleSuffix)))
                return true;
            start = slash + 1;
        }
        return false;
    }

    int collectPath (dl_phdr_info* info, std::size_t, void* paths)
    {
        static_cast<std::vector<std::string>*> (paths)->emplace_back (info->dlpi_name != nullptr ? info->dlpi_name : "");
        return 0;
    }

    int collectCode (dl_phdr_info* info, std::size_t, void* images)
    {
        LoadedImageCode image;
        for (ElfW (Half) i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0 || segment.p_memsz == 0)
                continue;
            const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t end = start + segment.p_memsz;
            image.start = image.end == 0 ? start : std::min (image.start, start);
            image.end = std::max (image.end, end);
        }
        if (image.start < image.end)
        {
            image.base = info->dlpi_addr;
            image.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            static_cast<std::vector<LoadedImageCode>*> (images)->push_back (std::move (image));
        }
        return 0;
    }
} // namespace

std::vector<std::string> loadedImagePaths()
{
    // Paths only: opening images from inside the iteration would re-enter the loader.
    std::vector<std::string> paths;
    dl_iterate_phdr (collectPath, &paths);
    return paths;
}

std::vector<LoadedImageCode> loadedImageCode()
{
    std::vector<LoadedImageCode> images;
    dl_iterate_phdr (collectCode, &images);
    return images;
}

std::optional<LoadedImageCode> loadedImageHolding (const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t> (address);
    for (auto& image : loadedImageCode())
        if (image.start <= at && at < image.end)
            return std::move (image);
    return std::nullopt;
}

bool pinLoadedImage (const std::string& path)
{
    if (path.empty())
        return false;
    // Deliberately never closed: the reference keeps the image for the whole process.
    return dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

bool isSkippedSystemImage (std::string_view path) noexcept
{
    if (path.empty())
        return true;
    const bool underSystemFolder = std::any_of (kSystemLibraryFolders.begin(), kSystemLibraryFolders.end(),
                                                [path] (std::string_view folder) { return path.starts_with (folder); });
    return underSystemFolder && ! isInsidePluginBundle (path);
}

LoadedImageExports::LoadedImageExports (const char* symbolName)
{
    if (symbolName == nullptr)
        return;

    const auto keep = [this, symbolName] (void* handle, std::string path) {
        if (handle == nullptr)
            return;
        void* address = dlsym (handle, symbolName);
        const bool alreadyFound = std::any_of (found.begin(), found.end(),
                                               [address] (const Export& e) { return e.address == address; });
        if (address == nullptr || alreadyFound)
        {
            dlclose (handle);
            return;
        }
        openHandles.push_back (handle);
        found.push_back ({ address, std::move (path) });
    };

    for (auto& path : loadedImagePaths())
        if (! isSkippedSystemImage (path))
            keep (dlopen (path.c_str(), RTLD_NOLOAD | RTLD_LOCAL | RTLD_LAZY), std::move (path));

    keep (dlopen (nullptr, RTLD_LAZY), {});
}

LoadedImageExports::~LoadedImageExports()
{
    closeAll();
}

LoadedImageExports::LoadedImageExports (LoadedImageExports&& other) noexcept
    : openHandles (std::move (other.openHandles)), found (std::move (other.found))
{
    other.openHandles.clear();
    other.found.clear();
}

LoadedImageExports& LoadedImageExports::operator= (LoadedImageExports&& other) noexcept
{
    if (this != &other)
    {
        closeAll();
        openHandles = std::move (other.openHandles);
        found = std::move (other.found);
        other.openHandles.clear();
        other.found.clear();
    }
    return *this;
}

void LoadedImageExports::closeAll() noexcept
{
    for (void* handle : openHandles)
        dlclose (handle);
    openHandles.clear();
    found.clear();
}
} // namespace RezovErizo::Platform
