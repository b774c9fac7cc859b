#pragma once

namespace RezovErizo::VasqWizard
{
/** The nesting check both ends of the wizard channel make on a line before parsing it, so a
    line too deep for one end is too deep for the other. Measured without parsing: a hostile
    line must not steer a recursive reader. Plain functions; any thread. */

/** The deepest a wizard channel line may nest: a line deeper than this is refused. */
inline constexpr int maxChannelNesting = 3;

/** The deepest nesting of "[" and "{" in a NUL-terminated JSON text (0 for null). Strings in
    double or single quotes are skipped, each running to the next unescaped copy of its quote;
    1 << 30 (deeper than any limit) for a closing bracket with none open. */
int jsonNestingDepth (const char* utf8);
} // namespace RezovErizo::VasqWizard
