#include "desktop/shell/self_test.h"

#include "common/files/atomic_file_writer.h"
#include "common/text/line_ends.h"
#include "platform/folders.h"

namespace velko::vasq
{
namespace
{
juce::var object() { return juce::var (new juce::DynamicObject()); }

juce::var member (const juce::var& from, const char* key, const juce::var& otherwise)
{
    if (auto* o = from.getDynamicObject(); o != nullptr && o->hasProperty (key))
        return o->getProperty (key);
    return otherwise;
}
} // namespace

SelfTest::SelfTest (std::function<juce::var()> stateSource, int secondsToRun, juce::File file, std::function<void()> done)
    : state (std::move (stateSource)), seconds (juce::jmax (1, secondsToRun)), reportFile (std::move (file)), onDone (std::move (done)), startMs (juce::Time::getMillisecondCounter())
{
    startTimer (periodMs);
}

SelfTest::~SelfTest()
{
    stopTimer();
}

juce::uint32 SelfTest::sinceStart() const
{
    return juce::Time::getMillisecondCounter() - startMs;
}

void SelfTest::pageReadyReported (const juce::var& value)
{
    pageReady = value;
    pageReadyAtMs = (int) sinceStart();
}

void SelfTest::meterReported (const juce::var& meters)
{
    ++meterFrames;
    const auto* peaks = member (meters, "peaks", {}).getArray();
    if (peaks == nullptr)
        return;
    if ((std::size_t) peaks->size() != meterMaxPerRow.size())
        meterMaxPerRow.assign ((std::size_t) peaks->size(), 0.0);
    for (int i = 0; i < peaks->size(); ++i)
        meterMaxPerRow[(std::size_t) i] = juce::jmax (meterMaxPerRow[(std::size_t) i], (double) (*peaks)[i]);
}

void SelfTest::timerCallback()
{
    const auto now = state ? state() : juce::var();
    const auto engine = member (now, "engine", {});
    const auto app = member (now, "app", {});
    auto sample = object();
    auto* s = sample.getDynamicObject();
    s->setProperty ("t", (int) sinceStart());
    s->setProperty ("running", member (engine, "running", false));
    s->setProperty ("underruns", member (engine, "underruns", -1));
    s->setProperty ("overruns", member (engine, "overruns", -1));
    s->setProperty ("callbacks", member (engine, "callbacks", 0));
    s->setProperty ("sources", member (engine, "sources", {}));
    s->setProperty ("uiVisible", member (app, "uiVisible", false));
    samples.add (sample);

    // A report that cannot be written now is written again on the next tick.
    writeReport (reportFile, report());
    if (++ticks < seconds)
        return;
    stopTimer();
    writeReport (reportFile, report());
    if (onDone)
        onDone();
}

juce::var SelfTest::report() const
{
    auto out = object();
    auto* o = out.getDynamicObject();
    o->setProperty ("build", REZOVERIZO_VASQ_VERSION);
    o->setProperty ("pageReady", pageReady);
    o->setProperty ("pageReadyAtMs", pageReadyAtMs);
    o->setProperty ("samples", juce::var (samples));
    o->setProperty ("meterFrames", meterFrames);
    juce::Array<juce::var> maxima;
    for (const auto peak : meterMaxPerRow)
        maxima.add (peak);
    o->setProperty ("meterMaxPerRow", juce::var (maxima));
    o->setProperty ("finalState", state ? state() : juce::var());
    return out;
}

juce::var SelfTest::refusalReport (const juce::String& reason)
{
    auto out = object();
    out.getDynamicObject()->setProperty ("build", REZOVERIZO_VASQ_VERSION);
    out.getDynamicObject()->setProperty ("refused", reason);
    return out;
}

bool SelfTest::writeReport (const juce::File& file, const juce::var& report)
{
    // A void pageReady is written as null, as the formatter writes a void value.
    auto text = juce::JSON::toString (report, juce::JSON::FormatOptions {}
                                                  .withSpacing (juce::JSON::Spacing::multiLine)
                                                  .withMaxDecimalPlaces (15));
    text = RezovErizo::withLineEnds (text.trimEnd()) + "\r\n";
    if (! RezovErizo::Platform::ensureFolderExists (file.getParentDirectory()))
        return false;
    const auto utf8 = text.toStdString();
    return RezovErizo::AtomicFileWriter::replaceContent (file, utf8.data(), utf8.size(),
                                                         RezovErizo::AtomicFileWriter::Access::shared);
}
} // namespace velko::vasq
