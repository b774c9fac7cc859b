#include "platform/microphone_privacy_settings.h"

#include "platform/application_launcher.h"

#include <mutex>
#include <string>

namespace RezovErizo::Platform
{
namespace
{
struct Candidate
{
    const char* program;
    const char* argument;
};

// In the order of preference: GNOME's own panel, else PulseAudio's mixer on its
// input-devices tab.
constexpr Candidate candidates[] = {
    { "gnome-control-center", "sound" },
    { "pavucontrol", "--tab=4" },
};

struct OpenerSeam
{
    std::mutex mutex;
    std::function<bool()> opener;
};

OpenerSeam& seam()
{
    static OpenerSeam instance;
    return instance;
}

/** The first candidate on PATH and its resolved path. The name is resolved here rather
    than by the spawn: an unresolved name would give a child that fails only after the
    fork, which would count as started. */
const Candidate* firstCandidateOnPath (std::string& path)
{
    for (const auto& candidate : candidates)
    {
        path = findProgramOnPath (candidate.program);
        if (! path.empty())
            return &candidate;
    }
    return nullptr;
}
} // namespace

juce::StringArray microphonePrivacySettingsCommand()
{
    std::string path;
    if (const auto* candidate = firstCandidateOnPath (path))
        return { candidate->program, candidate->argument };
    return {};
}

bool openMicrophonePrivacySettings()
{
    std::function<bool()> opener;
    {
        std::lock_guard<std::mutex> guard (seam().mutex);
        opener = seam().opener;
    }
    if (opener)
        return opener();

    std::string path;
    const auto* candidate = firstCandidateOnPath (path);
    return candidate != nullptr && spawnDetachedProgram (path, { candidate->argument }, true);
}

void setMicrophonePrivacyOpenerForTesting (std::function<bool()> opener)
{
    std::lock_guard<std::mutex> guard (seam().mutex);
    seam().opener = std::move (opener);
}
} // namespace RezovErizo::Platform
