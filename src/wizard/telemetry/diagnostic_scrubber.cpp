/*
 * Replaces secrets and personal details in diagnostic texts and nested values.
 * scrubDiagnosticText() applies the shared secret rules, the home path rules and a rule built for
 * this account's home, and replaces identity words last; a rule set that fails or an exception
 * yields the error text, not a half-scrubbed one. sanitizeDiagnosticValue() walks a value
 * recursively and sends its strings through the same function.
 */
#include "wizard/telemetry/diagnostic_scrubber.h"

#include "common/telemetry/scan_primitives.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* scrubError = scrubErrorText;

using namespace ScanPrimitives;

/** The account's home folder at a place no rule above knows (/root, /var/lib/x): the
    exact folder, not inside a longer name, becomes "<home>". */
ScrubRule accountHomeRule (const std::string& home)
{
    ScrubRule rule;
    rule.needle = lowerAsciiCopy (home);
    rule.replacement = "$1<home>";
    // The match takes in the byte before the folder and $1 puts it back: in "at /root/x" it covers
    // " /root" and the result is "at <home>/x". At the start of the text there is no such byte and
    // $1 is empty. home is captured by value, so the rule does not depend on the argument's
    // lifetime.
    rule.find = [home] (std::string_view text, std::size_t from) -> std::optional<ScrubMatch> {
        for (auto p = text.find (home, from); p != std::string_view::npos; p = text.find (home, p + 1))
        {
            const auto end = p + home.size();
            // These tests pass over "/root" inside "/var/root", where a letter comes before it,
            // and inside "/root2", where the name goes on.
            const bool startOk = p == 0 || ! (isAlnum (text[p - 1]) || isOneOf (text[p - 1], "_.:-"));
            const bool endOk = end == text.size() || isSeparator (text[end]) || isSpaceByte (text[end])
                               || isOneOf (text[end], "\"'<>|:*?");
            if (! startOk || ! endOk)
                continue;
            const std::size_t start = p == 0 ? 0 : p - 1;
            return ScrubMatch { start, end, p == 0 ? std::string_view() : text.substr (p - 1, 1), {} };
        }
        return std::nullopt;
    };
    return rule;
}
} // namespace

juce::String scrubDiagnosticText (const juce::String& text, const IdentityWords& words, const juce::String& accountHome)
{
    if (text.isEmpty())
        return text;
    try
    {
        std::string bytes = text.toStdString();
        if (! applyScrubRules (bytes, secretScrubRules()) || bytes == scrubError)
            return scrubError;
        if (! applyScrubRules (bytes, homePathScrubRules()))
            return scrubError;
        const auto home = accountHome.trimCharactersAtEnd ("/").toStdString();
        // A home of "/" is empty after trimming and names no folder to look for. Homes under
        // /home/ and /Users/ are left to the home path rules above.
        if (home.size() > 1 && home.rfind ("/home/", 0) != 0 && home.rfind ("/Users/", 0) != 0)
            if (! applyScrubRules (bytes, { accountHomeRule (home) }))
                return scrubError;

        return replaceIdentityWords (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()), words);
    }
    catch (...)
    {
        return scrubError;
    }
}

juce::var sanitizeDiagnosticValue (const juce::var& value, const IdentityWords& words, int depth, const juce::String& accountHome)
{
    static const char* const sensitive[] = { "token", "uid", "serial", "guid", "clsid", "device_id", "hwid", "machine" };
    // Bounds the recursion, even for an object that contains itself.
    if (depth >= 25)
        return {};
    if (value.isString())
        return scrubDiagnosticText (value.toString(), words, accountHome);
    if (const auto* array = value.getArray())
    {
        juce::Array<juce::var> out;
        out.ensureStorageAllocated (array->size());
        for (const auto& element : *array)
            out.add (sanitizeDiagnosticValue (element, words, depth + 1, accountHome));
        return out;
    }
    if (auto* object = value.getDynamicObject())
    {
        juce::DynamicObject::Ptr out = new juce::DynamicObject();
        for (const auto& member : object->getProperties())
        {
            const auto name = member.name.toString();
            bool drop = false;
            // The name decides, whatever the value is: "serial_number" is dropped, while
            // "token_len" stays because of its ending.
            if (! name.endsWithIgnoreCase ("_len"))
                for (const char* fragment : sensitive)
                    drop = drop || name.containsIgnoreCase (fragment);
            if (! drop)
                out->setProperty (member.name, sanitizeDiagnosticValue (member.value, words, depth + 1, accountHome));
        }
        return out.get();
    }
    if (value.isBinaryData() || value.isMethod() || value.isUndefined())
        return {};
    return value;
}
} // namespace RezovErizo::Wizard
