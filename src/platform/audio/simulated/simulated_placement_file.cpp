/*
 * Keeps the world's microphone at the placement that a small text file names, reading it once in
 * the constructor and then from a follower thread. Each reading is reduced to one string, either
 * the trimmed text or the failure, and compared with the previous one. Only a difference leads to
 * a move or a report, so rewriting the file with the same name does nothing.
 */
#include "platform/audio/simulated/simulated_placement_file.h"

#include "common/files/outside_file.h"
#include "platform/audio/simulated/simulated_room_file.h"

namespace RezovErizo::Platform::Audio
{
namespace
{
// A placement's name, with room for a stray editor's line ending; anything longer is no name.
constexpr std::uint64_t maximumPlacementFileBytes = 4096;

juce::String quoted (const std::string& text) { return "\"" + juce::String (text) + "\""; }
} // namespace

SimulatedPlacementFile::SimulatedPlacementFile (std::shared_ptr<SimulatedWorld> worldIn, juce::File fileIn, Report reportIn)
    : world (std::move (worldIn)), file (std::move (fileIn)), report (std::move (reportIn))
{
    readNow();
    follower.emplace ([this] { readNow(); });
}

SimulatedPlacementFile::~SimulatedPlacementFile()
{
    // Joined first, so that no reading is under way while the other members are destroyed.
    follower.reset();
}

void SimulatedPlacementFile::readNow()
{
    const std::lock_guard lock (mutex);
    readLocked();
}

void SimulatedPlacementFile::readLocked()
{
    juce::String text;
    const auto read = OutsideFile::readText (file, maximumPlacementFileBytes, text);
    // A reason cannot pass for a name: names hold no line breaks.
    const auto said = read.failed() ? "\n" + read.getErrorMessage() : text.trim();
    if (said == lastSaid)
        return;
    // Stored before the outcome is known, so an unknown name is reported once and not on each
    // poll. After a failed read the same name counts as new and is applied again.
    lastSaid = said;

    const auto setting = juce::String (simulatedAudioPlacementSetting) + ": ";
    const auto stays = "; the microphone stays at " + quoted (world->placement());
    const auto names = world->placementNames();
    if (read.failed())
    {
        // The report prints the path itself, so a reason that begins with it is shortened to avoid
        // showing it twice.
        auto why = read.getErrorMessage();
        if (why.startsWith (file.getFullPathName()))
            why = why.substring (file.getFullPathName().length()).trimStart();
        report (setting + "cannot read " + file.getFullPathName() + " (" + why + ")" + stays);
    }
    else if (names.empty())
        report (setting + "the room has no placements; " + file.getFullPathName() + " is not followed");
    else if (said.isEmpty())
        report (setting + file.getFullPathName() + " names no placement" + stays);
    else if (world->movePlacement (said.toStdString()))
        report ("simulated room: the microphone now stands at " + quoted (said.toStdString()));
    else
    {
        juce::StringArray known;
        for (const auto& name : names)
            known.add (quoted (name));
        report (setting + quoted (said.toStdString()) + " is none of the room's placements (" + known.joinIntoString (", ") + ")"
                + stays);
    }
}
} // namespace RezovErizo::Platform::Audio
