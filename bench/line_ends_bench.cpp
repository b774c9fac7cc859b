// The one line-end rewrite of the files written with CR LF, on texts of growing line counts
// (a settings file of many rows written out): its time should grow in step with the text.

#include "common/text/line_ends.h"

#include <benchmark/benchmark.h>

namespace
{
void rewriteLineEnds (benchmark::State& state)
{
    const auto text = juce::String::repeatedString ("    {\"id\": \"sys\", \"driver\": \"macTap\"},\n", (int) state.range (0));
    for (auto _ : state)
        benchmark::DoNotOptimize (RezovErizo::withLineEnds (text));
    state.SetComplexityN (state.range (0));
}
BENCHMARK (rewriteLineEnds)->RangeMultiplier (10)->Range (1000, 1000000)->Complexity (benchmark::oN);
} // namespace

BENCHMARK_MAIN();
