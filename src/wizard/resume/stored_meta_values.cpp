/*
 * Checks juce::var values before they are converted: the number readers share isFiniteNumber, test
 * range and fraction as a double and cast to int last, and the array reader builds on
 * readWholeInteger. The text helpers answer unusable input with an empty string.
 */
#include "wizard/resume/stored_meta_values.h"

#include <cmath>

namespace RezovErizo::Wizard
{
bool isFiniteNumber (const juce::var& value)
{
    // JSON true and false are neither of these types nor a double, so they are refused.
    if (value.isInt() || value.isInt64())
        return true;
    return value.isDouble() && std::isfinite (static_cast<double> (value));
}

bool readWholeNumberProperty (const juce::var& object, const char* name, int& out)
{
    auto* dynamic = object.getDynamicObject();
    if (dynamic == nullptr || ! dynamic->hasProperty (name))
        return false;
    const auto& value = dynamic->getProperty (name);
    if (value.isMethod() || ! isFiniteNumber (value))
        return false;
    // The double keeps 2147483648 exact, so the range test below refuses it; a direct cast to int
    // could not hold it.
    const double number = value.isDouble() ? static_cast<double> (value) : static_cast<double> (static_cast<juce::int64> (value));
    if (number < 0.0 || number > 2147483647.0 || number != std::floor (number))
        return false;
    out = static_cast<int> (number);
    return true;
}

bool readWholeInteger (const juce::var& value, int& out)
{
    if (value.isMethod() || ! isFiniteNumber (value))
        return false;
    const double number = value.isDouble() ? static_cast<double> (value) : static_cast<double> (static_cast<juce::int64> (value));
    if (number < -2147483648.0 || number > 2147483647.0 || number != std::floor (number))
        return false;
    out = static_cast<int> (number);
    return true;
}

juce::Array<int> varArrayToIntArray (const juce::var& value, int expectedCount)
{
    const auto* array = value.getArray();
    if (array == nullptr || expectedCount < 1 || array->size() != expectedCount)
        return {};
    juce::Array<int> numbers;
    for (const auto& element : *array)
    {
        int number = 0;
        // The order test waits for a first element, so a leading 0 passes; [0, 2, 2] fails at the
        // repeated 2.
        if (! readWholeInteger (element, number) || number < 0 || (! numbers.isEmpty() && number <= numbers.getLast()))
            return {};
        numbers.add (number);
    }
    // The values rise, so the last one bounds them all: [3, 999] passes, [3, 1000] gives an empty
    // array.
    return numbers.getLast() <= 999 ? numbers : juce::Array<int>();
}

juce::String normalizeSingleLineText (const juce::String& text)
{
    // A CR LF pair becomes two spaces, which the loop folds into one.
    auto line = text.trim().replaceCharacters ("\r\n", "  ");
    while (line.contains ("  "))
        line = line.replace ("  ", " ");
    // The cut can end on a space, hence the second trim.
    return line.substring (0, 255).trim();
}

juce::String stringPropertyOrEmpty (const juce::var& object, const char* name)
{
    auto* dynamic = object.getDynamicObject();
    if (dynamic == nullptr)
        return {};
    const auto& value = dynamic->getProperty (name);
    return value.isString() ? value.toString() : juce::String();
}
} // namespace RezovErizo::Wizard
