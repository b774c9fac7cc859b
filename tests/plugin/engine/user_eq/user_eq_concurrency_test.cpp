#include "message_loop_thread.h"
#include "user_eq_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

namespace RezovErizo
{
namespace
{
using EQ = UserInputEQ;

constexpr int kPublishes = 10000;
constexpr int kChannels = 8;

/** Document i of the publisher: every one differs, so every one compiles. */
juce::String documentNumber (int i)
{
    const bool headroom = i % 16 == 0; // the slow path now and then
    return juce::String (R"({"all":{"bands":[{"type":"peak","f":)") + juce::String (200 + i % 5000) + R"(,"g":)" + juce::String ((i % 13) - 6)
           + R"(},{"type":"hpf","shape":"lr","f":40,"slope":)" + juce::String (12 * (1 + i % 8)) + R"(}],"safeHeadroom":)"
           + (headroom ? "true" : "false") + R"(,"masterDb":)" + juce::String (-(i % 7)) + R"(},"tabs":[{"gainDb":-2,"groups":[true,false,true],
             "bands":[{"type":"ls","f":120,"g":3}]},{"id":"target","groups":[false,true],"bands":[{"g":2}]}]})";
}

struct RunResult
{
    int blocks = 0;
    bool allFinite = true;
    int mostRetired = 0;
    bool reclaimedDuringRun = false; // the retired count fell at least once while publishing
};

/** Publishes kPublishes documents on one thread while another runs process without pause. */
RunResult publishWhileProcessing (EQ& eq, std::optional<Testing::MessageLoopThread>& messageLoop)
{
    std::atomic<bool> stop { false };
    std::atomic<bool> audioStarted { false };
    RunResult result;

    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (kChannels, 64);
                           int blocks = 0;
                           bool finite = true;
                           while (! stop.load())
                           {
                               for (int c = 0; c < kChannels; ++c)
                                   for (int i = 0; i < 64; ++i)
                                       buffer.setSample (c, i, (float) std::sin (0.05 * (blocks * 64 + i)));
                               eq.process (buffer, 64);
                               for (int c = 0; c < kChannels && finite; ++c)
                                   finite = std::isfinite (buffer.getSample (c, 63));
                               ++blocks;
                               audioStarted = true;
                           }
                           result.blocks = blocks;
                           result.allFinite = finite;
                       });

    std::thread publisher ([&]
                           {
                               while (! audioStarted.load())
                                   std::this_thread::yield();
                               const std::uint8_t lfeA[] { 0, 0, 0, 1 }, lfeB[] { 0, 0, 0, 0, 0, 1 };
                               int lastRetired = 0;
                               for (int i = 0; i < kPublishes; ++i)
                               {
                                   if (i % 500 == 250)
                                       eq.setChannelLayout (i % 1000 == 250 ? lfeA : lfeB, i % 1000 == 250 ? 4 : 6);
                                   eq.setStateJsonIfChanged (documentNumber (i), i % 100 == 0);
                                   const int retired = eq.getRetiredSnapshotCount();
                                   result.reclaimedDuringRun = result.reclaimedDuringRun || retired < lastRetired;
                                   lastRetired = retired;
                                   result.mostRetired = std::max (result.mostRetired, retired);
                               }
                           });

    publisher.join();
    stop = true;
    audio.join();
    if (messageLoop.has_value())
        messageLoop->drain();
    return result;
}

TEST (UserEqConcurrency, PublishingWhileTheAudioThreadRunsFreesOnlyUnreachableSnapshots)
{
    std::optional<Testing::MessageLoopThread> noMessageLoop;
    auto eq = Testing::makeEq ({}, 48000.0, kChannels);
    const int firstGeneration = Testing::generationOf (*eq);

    const auto result = publishWhileProcessing (*eq, noMessageLoop);
    EXPECT_GT (result.blocks, 0);
    EXPECT_TRUE (result.allFinite);
    // Every document and every layout change compiled.
    EXPECT_EQ (Testing::generationOf (*eq), firstGeneration + kPublishes + kPublishes / 500);
    // Reclaimed while the audio thread was busy, not only at the end (how much piles up
    // between reclaims depends on how often a loaded machine lets the audio thread run).
    EXPECT_TRUE (result.reclaimedDuringRun);
    EXPECT_LT (result.mostRetired, kPublishes / 2);

    // With the audio thread gone the next compile frees everything retired.
    eq->applyStateJson();
    EXPECT_EQ (eq->getRetiredSnapshotCount(), 0);
}

TEST (UserEqConcurrency, PublishingWithAMessageLoopReleasesOnTheMessageThreadToo)
{
    std::optional<Testing::MessageLoopThread> messageLoop;
    messageLoop.emplace();
    auto eq = Testing::makeEq ({}, 48000.0, kChannels);
    std::atomic<int> changes { 0 };
    eq->setOnChange ([&changes] { ++changes; });

    const auto result = publishWhileProcessing (*eq, messageLoop);
    EXPECT_GT (result.blocks, 0);
    EXPECT_TRUE (result.allFinite);
    EXPECT_TRUE (result.reclaimedDuringRun);
    EXPECT_LT (result.mostRetired, kPublishes / 2);
    EXPECT_EQ (changes.load(), kPublishes + kPublishes / 500);
    // A snapshot still in use at the last posted reclaim is checked again on the message
    // thread until it is released, with no further compile.
    for (int check = 0; check < 200 && eq->getRetiredSnapshotCount() > 0; ++check)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (eq->getRetiredSnapshotCount(), 0);

    eq.reset(); // before the loop stops, so no posted work outlives what it refers to
}
} // namespace
} // namespace RezovErizo
