// The log snippet of a sign-in answer, and the whole-text redaction, on answers of
// growing size: a proxy's HTML page with quotes throughout, and a JSON answer that
// carries the tokens near its start. The snippet's time should not grow with the
// answer; the redaction's should grow in step with it.

#include "common/auth/secret_scrubber.h"

#include <benchmark/benchmark.h>

namespace
{
using RezovErizo::Wizard::SecretScrubber;

const juce::StringArray members { "access_token", "refresh_token" };
const juce::StringArray secrets { "rt-9f1c27d4e0b84a6c", "at-1b2c3d4e5f60718293" };

juce::String proxyPage (int bytes)
{
    juce::String page = "<html><body>";
    while (page.length() < bytes)
        page << "<p class=\"notice\">Access \"denied\" by policy; see \"help\" for details.</p>\n";
    return page;
}

juce::String tokenAnswer (int bytes)
{
    juce::String answer = R"({"access_token":"at-1b2c3d4e5f60718293","refresh_token":"rt-9f1c27d4e0b84a6c","pad":")";
    answer << juce::String::repeatedString ("x", bytes) << "\"}";
    return answer;
}

void snippetOfProxyPage (benchmark::State& state)
{
    const auto page = proxyPage (static_cast<int> (state.range (0)));
    for (auto _ : state)
        benchmark::DoNotOptimize (SecretScrubber::snippetForLog (page, members, secrets, 120));
}

void snippetOfTokenAnswer (benchmark::State& state)
{
    const auto answer = tokenAnswer (static_cast<int> (state.range (0)));
    for (auto _ : state)
        benchmark::DoNotOptimize (SecretScrubber::snippetForLog (answer, members, secrets, 120));
}

void redactProxyPage (benchmark::State& state)
{
    const auto page = proxyPage (static_cast<int> (state.range (0)));
    for (auto _ : state)
        benchmark::DoNotOptimize (SecretScrubber::redact (page, members, secrets));
    state.SetBytesProcessed (state.iterations() * state.range (0));
}
} // namespace

BENCHMARK (snippetOfProxyPage)->RangeMultiplier (16)->Range (1 << 12, 1 << 20)->Unit (benchmark::kMicrosecond);
BENCHMARK (snippetOfTokenAnswer)->RangeMultiplier (16)->Range (1 << 12, 1 << 20)->Unit (benchmark::kMicrosecond);
BENCHMARK (redactProxyPage)->RangeMultiplier (16)->Range (1 << 12, 1 << 20)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
