#pragma once

#include "desktop/settings/settings.h"

#include <optional>
#include <utility>

/* The rules of one input or output row: the problem texts, whether a kind reads a device of its
   own, and what a source row resolves to on a platform. Plain value logic over strings: no I/O,
   no state, safe from any thread. */

namespace velko::vasq
{
/** Texts that name a problem of one row; the row commands use them as well. */
juce::String unknownDriverMessage (const juce::String& driver);
juce::String unknownRowMessage (const juce::String& rowId, bool isOutput);
juce::String missingSourceRowMessage (const juce::String& rowId);
juce::String duplicateRowMessage (const juce::String& rowId);
juce::String notAvailableMessage (const juce::String& kindLabel, const juce::String& platform);

/** True when the source row reads a device of its own ("auto" only on the "hw" row). */
bool isCaptureKind (const juce::String& rowId, const juce::String& driver);

/** The output driver that opens a stored device type name, with its exclusive flag; nothing for a
    name no output driver opens. */
struct OutputDriverChoice
{
    juce::String driver;
    bool exclusive = false;
};
std::optional<OutputDriverChoice> outputDriverForJuceType (const juce::String& typeName);

/** The problem of output row index of the list, empty when usable. */
juce::String outputRowProblem (const std::vector<Settings::Row>& outputs, size_t index);

/** How one source row runs: the concrete kind and device it stands for, or what is missing or
    wrong. The setters keep it consistent: a resolved row carries no text, an incomplete or
    invalid one no kind, device or help. */
struct RowResolution
{
    enum class State
    {
        resolved,
        incomplete,
        invalid
    };

    State state = State::incomplete;
    DriverInfo::Role role = DriverInfo::Role::any;
    bool isAuto = false;
    juce::String driver;
    juce::String deviceId;
    juce::String help;
    juce::String incompleteText;
    juce::String invalidText;

    void markResolved (const juce::String& kind, const juce::String& device, const juce::String& helpText);
    void markIncomplete (const juce::String& text);
    void markInvalid (const juce::String& text);
};

/** The page word of a resolution state: "resolved", "incomplete", "invalid". */
juce::String resolutionStateName (RowResolution::State state);

/** The class of the first output of a context. */
enum class OutputKind
{
    none,
    wasapiShared,
    wasapiExclusive,
    asio,
    coreAudio,
    pipewire,
    alsa
};

OutputKind outputKind (const RowDeviceContext& context);
/** What a source row stands for on the context's platform (what "auto" becomes included). */
RowResolution resolveSourceRow (const RowView& row, const RowDeviceContext& context);
} // namespace velko::vasq
