/*
 * Loads copies of a test module with dlopen and checks that modules of one build meet in one
 * registry while those of another build meet in a second. The parameterised test plays strings of
 * load and lookup steps in a child process, whose exit code carries the verdict. The other test
 * stays in this process and follows one block through being filled, joined and released by three
 * modules. Everything asked of a module goes through function pointers looked up by name, since
 * each copy exports the same names.
 */
#include "share_test_support.h"

#include "plugin/snapshots/share/build_identity.h"
#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/shared_blocks.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace RezovErizo::share;
using RezovErizo::ShareTesting::isMapped;

namespace
{
/** One loaded copy of the test module, loaded the way plug-in hosts load plug-ins. */
struct TestModule
{
    void* handle = nullptr;
    void* (*registry)() = nullptr;
    void* (*slot)() = nullptr;
    const char* (*identity)() = nullptr;
    const void* (*holdBlock) (unsigned char, std::size_t, unsigned char, int*) = nullptr;
    void (*releaseBlocks)() = nullptr;

    static TestModule load (const char* path)
    {
        TestModule module;
        // RTLD_LOCAL keeps each copy's symbols out of the global scope, so the equally named
        // exports of the copies stay apart and are reached through the handle.
        module.handle = dlopen (path, RTLD_NOW | RTLD_LOCAL);
        if (module.handle == nullptr)
        {
            std::fprintf (stderr, "cannot load %s: %s\n", path, dlerror());
            return module;
        }
        // Takes each pointer member by reference and casts the address found to that member's own
        // type, so one helper serves all the signatures. A name that is not found leaves a null
        // pointer.
        const auto find = [&module] (auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (dlsym (module.handle, name));
        };
        find (module.registry, "share_test_module_registry");
        find (module.slot, "share_test_module_slot");
        find (module.identity, "share_test_module_identity");
        find (module.holdBlock, "share_test_module_hold_block");
        find (module.releaseBlocks, "share_test_module_release_blocks");
        return module;
    }

    // A failed dlopen returns before any lookup, so the null defaults make this false.
    bool isLoaded() const { return handle != nullptr && registry != nullptr && holdBlock != nullptr; }
};

// Two copies of one build and two copies of another build, under distinct file names so
// that the loader maps each as an image of its own.
const char* pathOf (char module)
{
    switch (module)
    {
        case 'a': return SHARE_SAME_BUILD_A;
        case 'b': return SHARE_SAME_BUILD_B;
        case 'x': return SHARE_OTHER_BUILD_A;
        case 'y': return SHARE_OTHER_BUILD_B;
        default: return "";
    }
}

// Ends the child process with code 1, which the parent's check for code 0 turns into a test
// failure, with the reason on stderr.
[[noreturn]] void fail (const std::string& why)
{
    std::fprintf (stderr, "%s\n", why.c_str());
    std::exit (1);
}

/** Plays the steps in a fresh process: a lower-case letter loads that module, an upper-case
    letter has it find its registry, E has this program find its own. Exits 0 when the
    modules of this build share one registry and those of the other build share another. */
[[noreturn]] void playSteps (const std::string& steps)
{
    // Keyed by the lower-case letter. A step string must load a module before it uses the
    // upper-case letter, because the lookup with at() throws for a letter not loaded yet.
    std::map<char, TestModule> modules;
    std::map<char, void*> used;
    for (char step : steps)
    {
        if (std::islower (static_cast<unsigned char> (step)))
        {
            modules[step] = TestModule::load (pathOf (step));
            if (! modules[step].isLoaded())
                fail (std::string ("module ") + step + " did not load");
        }
        else if (step == 'E')
            used[step] = findOrCreateRegistry();
        else
            used[step] = modules.at (static_cast<char> (std::tolower (static_cast<unsigned char> (step)))).registry();
    }

    void* thisBuild = nullptr;
    void* otherBuild = nullptr;
    // The map is walked in letter order, not in step order: A, B, E, X, Y. The first registry met
    // for a build becomes the one its other modules must equal.
    for (const auto& [step, registry] : used)
    {
        const bool isOther = step == 'X' || step == 'Y';
        void*& expected = isOther ? otherBuild : thisBuild;
        if (expected == nullptr)
            expected = registry;
        if (registry != expected)
            fail (std::string ("module ") + step + " found another registry than its build's first module");
    }
    if (thisBuild != nullptr && ! isUsableRegistry (thisBuild))
        fail ("this build's registry is not usable by it");
    if (otherBuild != nullptr)
    {
        // Needs x among the loaded modules, so a step string that uses Y must load x as well;
        // those listed below do.
        const char* otherIdentity = modules.at ('x').identity();
        if (! isUsableRegistry (otherBuild, otherIdentity))
            fail ("the other build's registry does not carry its identity");
        if (otherBuild == thisBuild)
            fail ("two builds share one registry");
    }
    std::exit (0);
}

class ShareAcrossModules : public ::testing::TestWithParam<const char*>
{
};

TEST_P (ShareAcrossModules, ModulesOfOneBuildFindOneRegistryAndAnotherBuildItsOwn)
{
    // The threadsafe style starts the test program anew for the child. A plain fork would inherit
    // any registry that earlier tests in this process had already found.
    GTEST_FLAG_SET (death_test_style, "threadsafe"); // a fresh process: nothing resolved yet
    const std::string steps = GetParam();
    EXPECT_EXIT (playSteps (steps), ::testing::ExitedWithCode (0), "") << "steps " << steps;
}

// In aAEbB, module a is loaded and finds its registry, then this program finds its own, and only
// then is b loaded, so b must pick up a registry older than itself. In EaAbB this program comes
// first.
INSTANTIATE_TEST_SUITE_P (ShareLoadOrders, ShareAcrossModules,
                          ::testing::Values ("abEAB", "abABE", "abBAE", "EaAbB", "aAEbB", "aAbBE",
                                             "axyEAXY", "axyXYAE", "xyaYXEA", "xXaAEyY", "yxbaXBYA"));

TEST (ShareAcrossLoadedModules, ModulesOfOneBuildShareABlockAndAnotherBuildKeepsItsOwn)
{
    TestModule a = TestModule::load (SHARE_SAME_BUILD_A);
    TestModule b = TestModule::load (SHARE_SAME_BUILD_B);
    TestModule x = TestModule::load (SHARE_OTHER_BUILD_A);
    ASSERT_TRUE (a.isLoaded() && b.isLoaded() && x.isLoaded());
    // Different slots prove that the loader mapped two images; with one image under two names, the
    // sharing checks would pass without any sharing.
    ASSERT_NE (a.slot(), b.slot());
    ASSERT_EQ (a.registry(), findOrCreateRegistry());

    constexpr std::size_t kSize = 10000;
    int outcomeA = -1, outcomeB = -1, outcomeX = -1;
    // The three calls agree in the first argument and the size but differ in the fill byte, so the
    // contents tell who filled a block: b joins and reads 0x11 instead of its own 0x22, while x
    // reads its own 0x33.
    const void* fromA = a.holdBlock (0x42, kSize, 0x11, &outcomeA);
    const void* fromB = b.holdBlock (0x42, kSize, 0x22, &outcomeB);
    const void* fromX = x.holdBlock (0x42, kSize, 0x33, &outcomeX);

    EXPECT_EQ (outcomeA, int (BlockOutcome::sharedFilled));
    EXPECT_EQ (outcomeB, int (BlockOutcome::sharedJoined));
    EXPECT_EQ (outcomeX, int (BlockOutcome::sharedFilled));
    ASSERT_NE (fromA, nullptr);
    EXPECT_EQ (fromB, fromA);
    EXPECT_NE (fromX, fromA);
    EXPECT_EQ (*static_cast<const unsigned char*> (fromB), 0x11);
    EXPECT_EQ (*static_cast<const unsigned char*> (fromX), 0x33);

    RegistryHeader* registry = findOrCreateRegistry();
    // Stays 0 when no slot holds the address, which fails the check below. The expected 2 are the
    // holds of a and b; x holds a block at another address.
    std::int64_t references = 0;
    for (std::uint32_t i = 0; i < registry->committedSlots; ++i)
        if (slotTable (registry)[i].address == reinterpret_cast<std::uintptr_t> (fromA))
            references = blockReferenceCount (registry, i);
    EXPECT_EQ (references, 2);

    // The block outlives its first holder because b still counts, and is unmapped with the last
    // release. The block of x is untouched by either.
    a.releaseBlocks();
    EXPECT_TRUE (isMapped (fromA, kSize));
    b.releaseBlocks();
    EXPECT_FALSE (isMapped (fromA, kSize));
    EXPECT_TRUE (isMapped (fromX, kSize));
    x.releaseBlocks();
    EXPECT_FALSE (isMapped (fromX, kSize));
}
} // namespace
