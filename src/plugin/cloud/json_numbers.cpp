#include "plugin/cloud/json_numbers.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace RezovErizo
{
namespace
{
constexpr double int64Bound = 9.0e18;

juce::int64 truncated (double d)
{
    return std::isfinite (d) ? static_cast<juce::int64> (juce::jlimit (-int64Bound, int64Bound, d)) : 0;
}

/** The number a text wholly spells (surrounding blanks allowed), or nothing. */
bool parseNumberText (const juce::String& text, double& number)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return false;
    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    number = std::strtod (utf8.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite (number);
}
} // namespace

juce::int64 integerFromJson (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<juce::int64> (value);
    if (value.isDouble())
        return truncated (value);
    if (value.isString())
    {
        const auto text = value.toString().trim();
        if (text.isNotEmpty() && text.substring (text[0] == '-' || text[0] == '+' ? 1 : 0).containsOnly ("0123456789")
            && text.length() <= 18)
            return text.getLargeIntValue();
        double number = 0.0;
        return parseNumberText (text, number) ? truncated (number) : 0;
    }
    return 0;
}

int intFromJson (const juce::var& value)
{
    return static_cast<int> (juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                                        integerFromJson (value)));
}

double numberFromJson (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<double> (static_cast<juce::int64> (value));
    if (value.isDouble())
    {
        const double d = value;
        return std::isfinite (d) ? d : 0.0;
    }
    double number = 0.0;
    return value.isString() && parseNumberText (value.toString(), number) ? number : 0.0;
}

juce::int64 readIntegerProperty (const juce::var& object, const juce::String& name)
{
    auto* dynamic = object.getDynamicObject();
    if (dynamic == nullptr || name.isEmpty())
        return 0;
    const auto value = dynamic->getProperty (name);
    if (value.isInt() || value.isInt64())
        return static_cast<juce::int64> (value);
    return value.isDouble() ? truncated (value) : 0;
}
} // namespace RezovErizo
