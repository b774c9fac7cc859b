#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RezovErizo::Platform
{
/** Finds one exported symbol in the images the loader has already mapped into this
    process (the main program and every shared object), without loading or unloading
    any image. Each image that exports the symbol stays open until this object goes, so
    none can be unloaded while its export is in use; images without it are closed at once.

    The search opens images by path in no-load, local mode, so it works for plug-ins
    that their host loaded with local symbol resolution; it does not rely on the global
    symbol scope except for the main program. System libraries are skipped (see
    isSkippedSystemImage). The main program's export is found only when the program
    exports the symbol dynamically.

    Not thread-safe per object; separate objects may be used on separate threads. */
class LoadedImageExports
{
public:
    struct Export
    {
        void* address = nullptr; // the symbol's address in that image
        std::string imagePath;   // empty for the main program
    };

    explicit LoadedImageExports (const char* symbolName);
    ~LoadedImageExports();

    LoadedImageExports (LoadedImageExports&& other) noexcept;
    LoadedImageExports& operator= (LoadedImageExports&& other) noexcept;
    LoadedImageExports (const LoadedImageExports&) = delete;
    LoadedImageExports& operator= (const LoadedImageExports&) = delete;

    /** In the loader's order, the main program last; one entry per distinct address. */
    const std::vector<Export>& exports() const noexcept { return found; }

private:
    void closeAll() noexcept;

    std::vector<void*> openHandles; // one per entry of found
    std::vector<Export> found;
};

/** Paths of every image in the loader's list, in list order (the main program appears
    with an empty path). */
std::vector<std::string> loadedImagePaths();

/** The code of one loaded image: the span of its executable load segments. */
struct LoadedImageCode
{
    std::uintptr_t start = 0; // lowest address of its executable segments
    std::uintptr_t end = 0;   // one past the highest
    std::uintptr_t base = 0;  // the loader's load bias: an address less base is the image's own address
    std::string path;         // empty for the main program
};

/** Every image in the loader's list that maps executable code, in list order. */
std::vector<LoadedImageCode> loadedImageCode();

/** The loaded image whose executable code holds the address. */
std::optional<LoadedImageCode> loadedImageHolding (const void* address);

/** Marks a loaded shared object never to be unloaded, loading nothing: its code stays
    mapped even after its owner's last dlclose, for the rest of the process. False when
    the path is empty (the main program, never unloaded anyway) or names no loaded image. */
bool pinLoadedImage (const std::string& path);

/** True for an empty path and for libraries in the system's library folders
    (/lib, /lib64, /usr/lib, /usr/lib64, /usr/libexec and /System), except plug-in
    bundles installed there: a path with an "lv2" folder or a ".lv2" bundle folder
    is never skipped. */
bool isSkippedSystemImage (std::string_view path) noexcept;
} // namespace RezovErizo::Platform
