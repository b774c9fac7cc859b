/*
 * Builds the two sidecar trees, folds downloaded envelope previews into the local map and writes
 * session text to disk. Writing and merging share one item shape, made by namedEnvelope.
 */
#include "wizard/geometry/session_sidecars.h"

#include "common/files/atomic_file_writer.h"

namespace RezovErizo::Wizard
{
namespace
{
juce::var namedEnvelope (const juce::String& name, const juce::var& envelope)
{
    auto* item = new juce::DynamicObject();
    item->setProperty ("name", name);
    item->setProperty ("env", envelope);
    return juce::var (item);
}
} // namespace

juce::var buildEnvelopesSidecar (const juce::HashMap<juce::String, juce::var>& previews)
{
    juce::Array<juce::var> items;
    // The iterator starts before the first entry, so next() has to succeed before the key or value
    // is read.
    for (juce::HashMap<juce::String, juce::var>::Iterator entry (previews); entry.next();)
        items.add (namedEnvelope (entry.getKey(), entry.getValue()));
    auto* root = new juce::DynamicObject();
    root->setProperty ("version", 1);
    root->setProperty ("items", items);
    return juce::var (root);
}

juce::var buildArrivalsSidecar (const juce::Array<juce::var>& geoArrivals, const juce::Array<juce::var>& positionArrivals)
{
    auto* root = new juce::DynamicObject();
    root->setProperty ("version", 1);
    root->setProperty ("time_ref", "emission");
    root->setProperty ("onset_rule_version", 3);
    root->setProperty ("refusal_rule_version", 3);
    root->setProperty ("geo", geoArrivals);
    root->setProperty ("positions", positionArrivals);
    return juce::var (root);
}

juce::Array<juce::var> mergeHydratedEnvelopes (const juce::var& answer, juce::HashMap<juce::String, juce::var>& previews)
{
    juce::Array<juce::var> accepted;
    // An answer that is not an object, or whose items are not an array, gives null here and ends
    // with nothing accepted.
    const auto* items = answer.getProperty ("items", {}).getArray();
    if (items == nullptr)
        return accepted;
    for (const auto& item : *items)
    {
        const auto name = item.getProperty ("name", {}).toString();
        const auto envelope = item.getProperty ("env", {});
        if (name.isEmpty() || ! envelope.isArray())
            continue;
        // If a name comes twice in the answer, the first envelope enters previews, while both are
        // returned.
        if (! previews.contains (name))
            previews.set (name, envelope);
        accepted.add (namedEnvelope (name, envelope));
    }
    return accepted;
}

bool replaceSessionFile (const juce::File& file, const juce::String& text)
{
    // The named string keeps the bytes alive for the call below; its size counts UTF-8 bytes, not
    // characters.
    const auto bytes = text.toStdString();
    return AtomicFileWriter::replaceContent (file, bytes.data(), bytes.size(), AtomicFileWriter::Access::ownerOnly);
}
} // namespace RezovErizo::Wizard
