#include "desktop/audio/engine.h"

#include "desktop/shell/host_log.h"

#include <cmath>

namespace velko::vasq
{
bool Engine::start (const Settings& settings, const std::function<void (const juce::String&)>& matrices)
{
    ++startCalls;
    startModes.push_back (systemAudioModeName (settings.systemAudio.mode));
    StartResult result;
    if (! scriptedStarts.empty())
    {
        result = scriptedStarts.front();
        scriptedStarts.pop_front();
    }
    mode = result.mode.isNotEmpty() ? result.mode : systemAudioModeName (settings.systemAudio.mode);
    error = result.error;
    waiting = result.waiting;
    detail = result.detail;
    previousDefaultSink = result.previousDefaultSink;
    running = result.ok;
    if (! result.ok)
    {
        retryPolicy = result.retryPolicy;
        return false;
    }
    retryPolicy = RetryPolicy::none;
    routingKey = result.routingKey;
    if (matrices)
        matrices (routingKey);
    return true;
}

void Engine::stop()
{
    ++stopCalls;
    if (keepAlive != nullptr)
        keepAlive->performanceReason.store (false);
    sources.clear();
    sink.reset();
    running = false;
    tapActive = false;
}

juce::var Engine::statusVar() const
{
    ++statusCalls;
    auto* o = new juce::DynamicObject();
    o->setProperty ("running", running);
    o->setProperty ("enabled", enabledFlag);
    o->setProperty ("mode", mode);
    o->setProperty ("modeReason", modeReason);
    o->setProperty ("detail", detail);
    o->setProperty ("waiting", waiting);
    o->setProperty ("error", error);
    o->setProperty ("sinkLabel", sink != nullptr ? sink->label() : sinkLabel);
    juce::Array<juce::var> list;
    for (const auto& source : sources)
    {
        auto* s = new juce::DynamicObject();
        s->setProperty ("kind", source->kind());
        s->setProperty ("label", source->label());
        list.add (juce::var (s));
    }
    o->setProperty ("sources", list);
    o->setProperty ("permissionHint", permissionHintText);
    o->setProperty ("permissionHintKind", permissionHintKind);
    return juce::var (o);
}

void Engine::recomputeLoaderLatency()
{
    int samples = 0;
    if (graphHasLoader && graphPrepared && graphSampleRate > 0.0)
        samples = reportedLatency + extraLatency + (int) std::ceil (std::max (tailSeconds, 0.0) * graphSampleRate);
    loaderLatencySamples = std::max (samples, 0);
    if (keepAliveIsSink && keepAlive != nullptr)
        keepAlive->compensationDelay.store (enabledFlag ? reportedLatency : 0);
}

void Engine::setBypass (bool flag)
{
    enabledFlag = flag;
    recomputeLoaderLatency();
}

void Engine::setHardwareInputKeepAwake (bool wish)
{
    ++keepAwakeCalls;
    lastKeepAwakeWish = wish;
    if (keepAlive != nullptr)
        keepAlive->hardwareInputReason = wish && hardwareInputActive && mode != "asioOutput";
}

bool Engine::resetTapPermissionIfUnanswered()
{
    if (tapPermission != TapPermission::unanswered)
        return false;
    tapPermission = TapPermission::unknown;
    HostLog::log ("engine", "tap permission: unanswered -> unknown (the next start asks again)");
    return true;
}

void Engine::setPerformanceWish (bool wish, bool engineRuns)
{
    performanceWish = wish;
    if (keepAlive != nullptr && (engineRuns || ! wish))
        keepAlive->performanceReason.store (wish);
}
} // namespace velko::vasq
