#include "plugin/calibration/configuration_manager.h"

#include "plugin/calibration/detail/text_decoding.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
using Format = ConfigurationManager::RedirectRecordFormat;

juce::String identifier (const juce::var& body, const char* key)
{
    return detail::jsonText (body.getProperty (key, {})).trim().toLowerCase();
}
} // namespace

std::optional<ConfigurationManager::RedirectRecord> ConfigurationManager::readRedirectRecord (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return std::nullopt;

    // The size decides before anything is read.
    const auto size = file.getSize();
    if (size < Format::minFileSize || size > Format::maxFileSize)
        return std::nullopt;

    juce::MemoryBlock bytes (static_cast<std::size_t> (size));
    juce::FileInputStream in (file);
    if (! in.openedOk() || in.read (bytes.getData(), static_cast<int> (size)) != static_cast<int> (size))
        return std::nullopt;

    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
    if (std::memcmp (data, Format::magic, sizeof (Format::magic)) != 0 || data[sizeof (Format::magic)] != Format::version)
        return std::nullopt;

    juce::var body;
    const auto text = detail::utf8Text (data + Format::bodyOffset, bytes.getSize() - Format::bodyOffset);
    if (juce::JSON::parse (text, body).failed() || ! detail::isJsonObject (body))
        return std::nullopt;

    RedirectRecord record;
    record.to = detail::jsonText (body.getProperty (Format::toKey, {}));
    record.written = detail::jsonText (body.getProperty (Format::writtenKey, {}));
    record.fromUuid = identifier (body, Format::fromUuidKey);
    record.toUuid = identifier (body, Format::toUuidKey);
    record.calibrationId = identifier (body, Format::calibrationIdKey);

    if (resolveRedirectTarget (file, record) == juce::File())
        return std::nullopt;

    return record;
}

juce::File ConfigurationManager::resolveRedirectTarget (const juce::File& recordFile, const RedirectRecord& record)
{
    if (record.to.isEmpty() || recordFile.getFullPathName().isEmpty())
        return {};

    // Separators, "." and ".." segments and absolute names all change the parent or the name.
    const auto folder = recordFile.getParentDirectory();
    const auto target = folder.getChildFile (record.to);
    if (target.getParentDirectory().getFullPathName() != folder.getFullPathName() || target.getFileName() != record.to)
        return {};

    if (! target.hasFileExtension (Format::replacementExtension))
        return {};

    return target;
}

ConfigurationManager::RedirectChain ConfigurationManager::applyRedirects (const juce::File& file, int maxHops)
{
    RedirectChain chain;
    juce::StringArray visited;
    auto current = file;

    for (;;)
    {
        const auto record = readRedirectRecord (current);
        if (! record)
        {
            chain.finalFile = current;
            return chain;
        }

        chain.redirected = true;

        const auto key = current.getFullPathName().toLowerCase();
        if (chain.hops >= maxHops || visited.contains (key))
        {
            chain.failed = true;
            return chain;
        }
        visited.add (key);

        const auto target = resolveRedirectTarget (current, *record);
        if (target == juce::File() || ! target.existsAsFile())
        {
            chain.failed = true;
            return chain;
        }

        if (record->fromUuid.isNotEmpty())
            chain.supersededUuids.addIfNotAlreadyThere (record->fromUuid);
        chain.lastToUuid = record->toUuid;
        ++chain.hops;
        current = target;
    }
}
} // namespace RezovErizo
