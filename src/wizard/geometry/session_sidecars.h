#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The session's two sidecars beside the geometry manifest: "envelopes.json" (the
    envelope preview of each capture) and "arrivals.json" (the arrival records of the
    geometry rows and listening positions), and the merge of previews downloaded from the
    service into the local ones. Plain functions over juce::var trees and files; safe from
    any thread. */

/** {"version": 1, "items": [{"name", "env"}, ...]} in the map's order. */
juce::var buildEnvelopesSidecar (const juce::HashMap<juce::String, juce::var>& previews);

/** {"version": 1, "time_ref": "emission", "onset_rule_version": 3,
    "refusal_rule_version": 3, "geo": [...], "positions": [...]}. */
juce::var buildArrivalsSidecar (const juce::Array<juce::var>& geoArrivals, const juce::Array<juce::var>& positionArrivals);

/** Takes the "items" of a downloaded envelopes file: an item counts when its "name" is not
    empty and its "env" is an array. Counted items are added to previews when the name is
    new (local previews win) and all of them are returned as {"name", "env"}, in the
    answer's order, for the page. */
juce::Array<juce::var> mergeHydratedEnvelopes (const juce::var& answer, juce::HashMap<juce::String, juce::var>& previews);

/** Replaces the file with the text (UTF-8, no byte-order mark) through a temporary file in
    its folder, so a reader sees the old file or the new one whole; the folder must exist.
    False, with the old file untouched, on any failure. */
bool replaceSessionFile (const juce::File& file, const juce::String& text);
} // namespace RezovErizo::Wizard
