/*
 * Turns the correction processor's live state into the page's status sentence, and a loaded
 * configuration into lines about its neutral stages. CorrectionStatus::read checks the block
 * status first and looks for a cause only when the sound is neither playing nor loading; the
 * causes are tried in a fixed order and the first that holds supplies file, reason and text.
 * Loader texts pass through inWords, which puts a plain phrase before the loader's own wording.
 * neutralStages is separate from read: it walks the configuration's chains and asks neutralInstead
 * about each stage.
 */
#include "desktop/loader/correction_status.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <algorithm>
#include <cmath>

namespace velko::vasq
{
namespace
{
// Drops the closing full stops so the text can stand inside brackets or before the caller's own
// punctuation: "File truncated.." becomes "File truncated".
juce::String sentence (const juce::String& text)
{
    auto s = text.trim();
    while (s.endsWithChar ('.'))
        s = s.dropLastCharacters (1);
    return s;
}

/** A load's failure in the user's words, with the loader's own text after it when that says
    more: a refusal's code says nothing to a person. */
juce::String inWords (const juce::String& loaderText)
{
    using Manager = RezovErizo::ConfigurationManager;
    if (Manager::isRefusal (loaderText))
    {
        // A refusal returns from this branch in every case, so its raw code never reaches the word
        // search below or the page.
        const auto code = Manager::refusalCode (loaderText);
        if (code == Manager::updateRefusalCode)
            return "it was written for a newer version of this program";
        if (code.startsWith ("io:"))
            return "it has more channels than this program handles";
        return "this program refuses it";
    }
    const auto text = sentence (loaderText);
    juce::String words;
    // The first match wins, so the order decides a text that fits two groups: "Header corrupted,
    // size exceeds limit." becomes "it declares more data than a calibration holds: Header
    // corrupted, size exceeds limit".
    if (text.containsIgnoreCase ("implausible") || text.containsIgnoreCase ("too large") || text.containsIgnoreCase ("exceeds"))
        words = "it declares more data than a calibration holds";
    else if (text.containsIgnoreCase ("corrupted") || text.containsIgnoreCase ("truncated") || text.containsIgnoreCase ("shorter"))
        words = "the file is damaged or incomplete";
    else if (text.containsIgnoreCase ("memory"))
        words = "there was not enough memory to load it";
    else if (text.containsIgnoreCase ("cannot open") || text.containsIgnoreCase ("could not be read") || text.containsIgnoreCase ("permission"))
        words = "the file could not be read";
    // A text that fits no group is passed on alone, so an unfamiliar failure still shows the
    // loader's wording.
    return words.isEmpty() ? text : words + ": " + text;
}

/** What a stage whose values are not all finite numbers does instead, or empty when its values
    are all finite (or its type is none of the five). */
juce::String neutralInstead (const RezovErizo::ProcessorSpec& spec)
{
    using Spec = RezovErizo::ProcessorSpec;
    // Only a float or a vector of floats is tested; parameters of another kind, and an empty
    // vector, count as finite and give no line.
    bool finite = true;
    if (const auto* number = std::get_if<float> (&spec.params))
        finite = std::isfinite (*number);
    else if (const auto* values = std::get_if<std::vector<float>> (&spec.params))
        finite = std::all_of (values->begin(), values->end(), [] (float v) { return std::isfinite (v); });
    if (finite)
        return {};
    if (spec.type == Spec::gainType)
        return "unity gain plays in its place";
    if (spec.type == Spec::delayType)
        return "it delays nothing";
    if (spec.type == Spec::biquadType)
        return "a filter that passes the sound unchanged plays in its place";
    if (spec.type == Spec::transferFunctionType)
        return "the straight curve plays in its place";
    if (spec.type == Spec::irType)
        return "those samples count as silence";
    return {};
}
} // namespace

juce::var CorrectionStatus::toVar() const
{
    // The returned var holds the reference-counted object, so nothing here deletes it.
    auto* o = new juce::DynamicObject();
    o->setProperty ("state", state == State::plays     ? "plays"
                             : state == State::loading ? "loading"
                             : state == State::silent  ? "silent"
                                                       : "notHosted");
    o->setProperty ("silent", isSilent());
    o->setProperty ("file", file);
    o->setProperty ("reason", reason);
    o->setProperty ("text", text);
    return juce::var (o);
}

CorrectionStatus CorrectionStatus::read (const RezovErizoProcessor* processor, bool enabled, const LastFailure& lastFailure)
{
    // Without a processor, or with the correction off, the default goes back: notHosted with empty
    // texts, which isSilent reports as not silent.
    CorrectionStatus status;
    if (processor == nullptr || ! enabled)
        return status;
    const auto& core = processor->core();
    const auto& manager = core.calibration.configManager;
    const bool loaded = manager.isConfigurationLoaded.load();
    juce::String loadedPath, unresolved;
    {
        // Path and unresolved name are copied together under the manager's mutex, so they belong
        // to the same moment; the sentences are built after it is released, which keeps the lock
        // short.
        const std::lock_guard<std::mutex> lock (manager.stateMutex);
        loadedPath = manager.configPath;
        unresolved = manager.resolveFailureName;
    }
    using BlockStatus = RezovErizoProcessor::BlockStatus;
    // Read once, so that every branch below judges the same value even if the audio side moves on
    // meanwhile.
    const auto block = core.audioPath.getBlockStatus();
    if (block == BlockStatus::Processing)
    {
        status.state = State::plays;
        status.file = loadedPath;
        status.text = "the correction plays " + juce::File (loadedPath).getFileName();
        return status;
    }
    if (block == BlockStatus::AwaitingCalibration)
    {
        status.state = State::loading;
        status.reason = "its calibration is loading";
        status.text = "the correction is silent while its calibration loads";
        return status;
    }

    // Every path from here is silent, and the order ranks the causes: a loaded calibration means
    // the engine is at fault, then a file that was passed over, then a name the saved state could
    // not resolve, and last no calibration at all. An old lastFailure is therefore not blamed
    // while a calibration is loaded.
    status.state = State::silent;
    if (loaded)
    {
        status.file = loadedPath;
        const auto buildFailure = sentence (core.calibration.engine.getLastBuildFailure());
        // The build failure is added only when the engine was not made ready, not when it failed
        // on blocks. "Out of memory." gives "its engine could not be made ready for this output
        // (Out of memory)"; an empty one leaves the brackets out.
        status.reason = block == BlockStatus::Failed ? juce::String ("its engine failed on this output's blocks")
                                                     : "its engine could not be made ready for this output"
                                                           + (buildFailure.isNotEmpty() ? " (" + buildFailure + ")" : juce::String());
        status.text = "the correction is silent: " + juce::File (loadedPath).getFileName() + " is loaded, but " + status.reason
                    + ". " + wayOut;
    }
    else if (lastFailure.file.isNotEmpty())
    {
        status.file = lastFailure.file;
        // A failure recorded without a reason still gets words, so the brackets in the sentence
        // below are never empty.
        status.reason = lastFailure.reason.isNotEmpty() ? inWords (lastFailure.reason) : juce::String ("it did not load");
        status.text = "the correction is silent: the calibration " + juce::File (lastFailure.file).getFileName()
                    + " could not be loaded (" + status.reason + "). " + wayOut;
    }
    else if (unresolved.isNotEmpty())
    {
        status.file = unresolved;
        status.reason = "the calibration the saved state names is not on this computer";
        status.text = "the correction is silent: the calibration " + unresolved + " is not on this computer. " + wayOut;
    }
    else
    {
        const auto folder = RezovErizo::ConfigurationManager::getDefaultCalibrationsFolder().getFullPathName();
        status.reason = "there is no calibration";
        // Ends with wayIn rather than wayOut, since there is no calibration that another could
        // replace.
        status.text = "the correction is silent: there is no calibration (none in " + folder + "). " + wayIn;
    }
    return status;
}

// The result can hold one line more than maxLines: with eleven neutral stages and a limit of 8 it
// has eight stage lines and then "and 3 more stages like these". It is empty when no stage is
// neutral.
juce::StringArray CorrectionStatus::neutralStages (const RezovErizo::NPZConfigLoader& configuration, int maxLines)
{
    juce::StringArray lines;
    int more = 0;
    const auto add = [&] (const juce::String& where, const RezovErizo::ProcessorChain& chain) {
        for (std::size_t k = 0; k < chain.size(); ++k)
        {
            const auto instead = neutralInstead (chain[k]);
            if (instead.isEmpty())
                continue;
            if (lines.size() >= maxLines)
            {
                // The walk goes on past the limit, because the closing line needs the full count.
                ++more;
                continue;
            }
            // Indices start at 0 in the configuration and at 1 in the text: the third stage (k =
            // 2) of input 0 reads "input 1, stage 3".
            lines.add (where + ", stage " + juce::String ((int) k + 1) + " (" + chain[k].type
                       + "): a value is not a finite number, so " + instead);
        }
    };
    for (const auto& [input, channel] : configuration.inputs)
    {
        // An input's own chain is reported before its routes, so when the limit cuts the list the
        // routes of later inputs go first.
        add ("input " + juce::String (input + 1), channel.inputProcessors);
        for (const auto& [output, chain] : channel.routes)
            add ("route input " + juce::String (input + 1) + " -> output " + juce::String (output + 1), chain);
    }
    if (more > 0)
        lines.add ("and " + juce::String (more) + " more stages like these");
    return lines;
}
} // namespace velko::vasq
