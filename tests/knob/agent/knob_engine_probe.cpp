// Builds the knob engine as Tilmet does (default folders, the real local service, clock
// and random source) in a process of its own and prints what it reports, for the tests
// that need a fresh process (the once-per-process folder tidying), a host name of their
// own (under unshare --uts) or a program folder of their own (with or without "Orskel").
//
// Arguments: [--engines N] [--break-self-test-from K] [--touch-between FILE] [--wait-serving]
//            [--stall-at-quit]
// --stall-at-quit: once the engine serves, its next loop pass never returns, and the
// engine is destroyed while it hangs (prints "probe: a pass hangs", and "probe: the
// engine was destroyed" should the destructor ever return).
// Prints "trace: <line>" for every reported line, and per engine
// "engine <i> serving <0|1> host <64 hex digits of the Host row field>".

#include "knob/agent/knob_engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace
{
std::mutex printLock;
std::condition_variable served;
bool serving = false;
std::atomic<bool> stallRequested { false };
bool stalled = false; // guarded by printLock

void print (const std::string& line)
{
    std::fwrite (line.data(), 1, line.size(), stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    int engines = 1;
    int breakFrom = 0;
    std::string touchBetween;
    bool waitServing = false;
    bool stallAtQuit = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--engines" && i + 1 < argc)
            engines = std::atoi (argv[++i]);
        else if (arg == "--break-self-test-from" && i + 1 < argc)
            breakFrom = std::atoi (argv[++i]);
        else if (arg == "--touch-between" && i + 1 < argc)
            touchBetween = argv[++i];
        else if (arg == "--wait-serving")
            waitServing = true;
        else if (arg == "--stall-at-quit")
            stallAtQuit = waitServing = true;
        else
        {
            std::fprintf (stderr, "knob_engine_probe: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    for (int n = 1; n <= engines; ++n)
    {
        if (n > 1 && ! touchBetween.empty())
            juce::File (touchBetween).replaceWithText ("written between two engines");

        RezovErizo::KnobEngine::Seams seams;
        seams.trace = [] (const juce::String& line) {
            std::lock_guard<std::mutex> hold (printLock);
            print ("trace: " + line.toStdString());
            if (line.startsWith ("knob: serving "))
            {
                serving = true;
                served.notify_all();
            }
        };
        seams.onPass = [] (RezovErizo::KnobEngine&, int64_t) {
            if (! stallRequested.load())
                return;
            {
                std::lock_guard<std::mutex> hold (printLock);
                stalled = true;
            }
            served.notify_all();
            for (;;)
                std::this_thread::sleep_for (std::chrono::seconds (1));
        };
        if (breakFrom > 0 && n >= breakFrom)
            seams.hmac = +[] (const uint8_t*, size_t, const uint8_t*, size_t, uint8_t* out) { std::memset (out, 0, 32); };

        {
            RezovErizo::KnobEngine engine (
                juce::File(), [] {}, nullptr, seams);
            std::string hex;
            static constexpr char digits[] = "0123456789abcdef";
            for (const auto b : engine.hostName)
                hex += std::string { digits[b >> 4], digits[b & 15] };
            {
                std::lock_guard<std::mutex> hold (printLock);
                print ("engine " + std::to_string (n) + " serving " + (engine.isServing() ? "1" : "0") + " host " + hex);
            }
            if (waitServing && engine.isServing())
            {
                std::unique_lock<std::mutex> hold (printLock);
                if (! served.wait_for (hold, std::chrono::seconds (60), [] { return serving; }))
                    print ("probe: the engine never served");
                serving = false;
            }
            if (stallAtQuit)
            {
                stallRequested = true;
                std::unique_lock<std::mutex> hold (printLock);
                if (served.wait_for (hold, std::chrono::seconds (60), [] { return stalled; }))
                    print ("probe: a pass hangs");
            }
        }
        if (stallAtQuit)
            print ("probe: the engine was destroyed");
    }
    return 0;
}
