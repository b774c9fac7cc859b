/*
 * Checks the search through the images loaded in this process: their paths, their exports, their
 * code spans and pinning. Small probe libraries are opened with dlopen, and the answers are
 * compared with what dlsym and dladdr report. Reference counts carry over between tests in one
 * process, so each test closes what it opened, and the pinned probe is used by one test only.
 */
#include "platform/loaded_images.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

using namespace RezovErizo::Platform;

// Exported by the test program itself (it is linked to publish this one symbol).
extern "C" __attribute__ ((visibility ("default"), used)) int loaded_images_test_main_export()
{
    return 7;
}

namespace
{
constexpr const char* kProbeSymbol = "loaded_images_probe_export";

// RTLD_NOLOAD gives a handle only when the image is already in the process. That handle counts as
// a further reference, so it is closed again; otherwise asking would keep the image loaded.
bool isLoaded (const char* path)
{
    void* handle = dlopen (path, RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr)
        return false;
    dlclose (handle);
    return true;
}

// The pointer leads into the list held by found, so it must not be used once that object is gone.
// Null means the image is not in the list.
const LoadedImageExports::Export* exportFrom (const LoadedImageExports& found, const std::string& path)
{
    const auto& list = found.exports();
    const auto at = std::find_if (list.begin(), list.end(), [&] (const auto& e) { return e.imagePath == path; });
    return at == list.end() ? nullptr : &*at;
}

TEST (LoadedImages, SkipsSystemLibrariesButNotPluginBundlesInstalledThere)
{
    // A folder ending in .lv2 exempts an image even below /usr/lib, while a library merely named
    // lv2.so or liblv2.so stays skipped. The empty path is the main program; it counts as skipped
    // here, yet the export search still finds it, as FindsTheMainProgramsOwnExport shows.
    const std::pair<const char*, bool> cases[] = {
        { "", true },
        { "/lib/x86_64-linux-gnu/libc.so.6", true },
        { "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", true },
        { "/lib64/ld-linux-x86-64.so.2", true },
        { "/usr/lib64/libfoo.so", true },
        { "/System/Library/Frameworks/AudioToolbox.framework/AudioToolbox", true },
        { "/usr/lib/lv2/VelkoPellisk.lv2/VelkoPellisk.so", false },
        { "/usr/lib/x86_64-linux-gnu/lv2/VelkoPellisk.lv2/VelkoPellisk.so", false },
        { "/usr/lib/VelkoPellisk.lv2/VelkoPellisk.so", false },
        { "/usr/local/lib/lv2/VelkoPellisk.lv2/VelkoPellisk.so", false },
        { "/home/user/.lv2/VelkoPellisk.lv2/VelkoPellisk.so", false },
        { "/opt/velko/libengine.so", false },
        { "/usr/lib/x86_64-linux-gnu/liblv2.so", true },
        { "/usr/lib/x86_64-linux-gnu/lv2.so", true },
    };
    for (const auto& [path, skipped] : cases)
        EXPECT_EQ (isSkippedSystemImage (path), skipped) << path;
}

TEST (LoadedImages, ListsTheMainProgramAndLoadedImagesInLoaderOrder)
{
    void* probe = dlopen (LOADED_IMAGES_PROBE_A, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (probe, nullptr) << dlerror();
    const auto paths = loadedImagePaths();
    ASSERT_FALSE (paths.empty());
    EXPECT_EQ (paths.front(), "") << "the main program comes first";
    EXPECT_NE (std::find (paths.begin(), paths.end(), LOADED_IMAGES_PROBE_A), paths.end());
    dlclose (probe);
}

TEST (LoadedImages, FindsTheExportOfAnImageLoadedWithLocalSymbols)
{
    void* probe = dlopen (LOADED_IMAGES_PROBE_A, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (probe, nullptr) << dlerror();
    // RTLD_LOCAL keeps the symbol out of the global scope, so an ordinary lookup misses it and the
    // search has to ask image by image.
    ASSERT_EQ (dlsym (RTLD_DEFAULT, kProbeSymbol), nullptr) << "not in the global scope";

    const LoadedImageExports found (kProbeSymbol);
    const auto* fromProbe = exportFrom (found, LOADED_IMAGES_PROBE_A);
    ASSERT_NE (fromProbe, nullptr);
    EXPECT_EQ (fromProbe->address, dlsym (probe, kProbeSymbol));
    // Calling through the address shows that it is the probe's function, which returns 42.
    EXPECT_EQ (reinterpret_cast<int (*)()> (fromProbe->address)(), 42);
    EXPECT_FALSE (isLoaded (LOADED_IMAGES_PROBE_B)) << "the search loads nothing";
    dlclose (probe);
}

TEST (LoadedImages, FindsTheMainProgramsOwnExport)
{
    const LoadedImageExports found ("loaded_images_test_main_export");
    const auto* fromProgram = exportFrom (found, "");
    ASSERT_NE (fromProgram, nullptr);
    EXPECT_EQ (fromProgram->address, reinterpret_cast<void*> (&loaded_images_test_main_export));
    // The symbol has one exporter, so a second entry would mean that an image was listed twice or
    // credited with a symbol it does not export.
    EXPECT_EQ (found.exports().size(), 1u);
}

TEST (LoadedImages, KeepsImagesWithTheExportOpenUntilTheSearchGoes)
{
    void* probe = dlopen (LOADED_IMAGES_PROBE_B, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (probe, nullptr) << dlerror();
    {
        LoadedImageExports found (kProbeSymbol);
        ASSERT_NE (exportFrom (found, LOADED_IMAGES_PROBE_B), nullptr);
        // Gives up the test's own reference; from here on only the one held by the search keeps
        // the image loaded.
        dlclose (probe);
        EXPECT_TRUE (isLoaded (LOADED_IMAGES_PROBE_B));

        LoadedImageExports moved (std::move (found));
        // The moved-from search must be empty: its reference now belongs to moved, and releasing
        // it from both would be one close too many.
        EXPECT_TRUE (found.exports().empty());
        EXPECT_NE (exportFrom (moved, LOADED_IMAGES_PROBE_B), nullptr);
    }
    // Both searches have ended, and with the last reference gone the image is unloaded.
    EXPECT_FALSE (isLoaded (LOADED_IMAGES_PROBE_B));
}

TEST (LoadedImages, GivesEachImagesCodeSpanAndTheImageHoldingAnAddress)
{
    void* probe = dlopen (LOADED_IMAGES_PROBE_A, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (probe, nullptr) << dlerror();
    void* function = dlsym (probe, kProbeSymbol);
    const auto address = reinterpret_cast<std::uintptr_t> (function);

    const auto images = loadedImageCode();
    ASSERT_FALSE (images.empty());
    EXPECT_EQ (images.front().path, "") << "the main program comes first";
    const auto fromProbe = std::find_if (images.begin(), images.end(), [] (const auto& i) { return i.path == LOADED_IMAGES_PROBE_A; });
    ASSERT_NE (fromProbe, images.end());
    // The span is half open: start belongs to the image's code, end is the first address past it.
    EXPECT_LE (fromProbe->start, address);
    EXPECT_LT (address, fromProbe->end);

    // The load bias, as the loader's own address lookup reports the image's base.
    Dl_info info {};
    ASSERT_NE (dladdr (function, &info), 0);
    const auto holder = loadedImageHolding (function);
    ASSERT_TRUE (holder.has_value());
    EXPECT_EQ (holder->path, LOADED_IMAGES_PROBE_A);
    EXPECT_EQ (holder->base, reinterpret_cast<std::uintptr_t> (info.dli_fbase));

    const auto program = loadedImageHolding (reinterpret_cast<const void*> (&loaded_images_test_main_export));
    ASSERT_TRUE (program.has_value());
    EXPECT_EQ (program->path, "");

    // A stack address lies in no image's code, so the answer is empty and not the nearest image.
    int onTheStack = 0;
    EXPECT_FALSE (loadedImageHolding (&onTheStack).has_value()) << "data is no code";
    dlclose (probe);
}

TEST (LoadedImages, APinnedImageStaysLoadedAfterItsLastClose)
{
    // A pin lasts until the process ends, so this test has a probe to itself; on A or B it would
    // upset the tests that expect those to be unloaded.
    EXPECT_FALSE (pinLoadedImage (LOADED_IMAGES_PROBE_C)) << "not loaded yet";
    EXPECT_FALSE (isLoaded (LOADED_IMAGES_PROBE_C)) << "pinning loads nothing";
    EXPECT_FALSE (pinLoadedImage (""));

    void* probe = dlopen (LOADED_IMAGES_PROBE_C, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (probe, nullptr) << dlerror();
    EXPECT_TRUE (pinLoadedImage (LOADED_IMAGES_PROBE_C));
    // The last ordinary reference goes here, so the pin alone can keep the image loaded.
    dlclose (probe);
    EXPECT_TRUE (isLoaded (LOADED_IMAGES_PROBE_C));
}

TEST (LoadedImages, FindsNothingForASymbolNoImageExports)
{
    const LoadedImageExports found ("no_image_exports_this_symbol");
    EXPECT_TRUE (found.exports().empty());
}
} // namespace
