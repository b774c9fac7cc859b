/*
 * Measures bracket depth in one pass with a counter and the currently open quote as its only
 * state, so deep input costs no stack.
 */
#include "common/wizard_channel/json_nesting_depth.h"

namespace RezovErizo::VasqWizard
{
int jsonNestingDepth (const char* utf8)
{
    if (utf8 == nullptr)
        return 0;
    int depth = 0, deepest = 0;
    char quote = 0;
    for (const char* p = utf8; *p != 0; ++p)
    {
        const char c = *p;
        if (quote != 0)
        {
            if (c == '\\')
            {
                // A backslash at the very end must stop the scan, or the loop would step over the
                // terminating NUL.
                if (p[1] == 0)
                    break;
                ++p;
            }
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            // {"a":[1]} reaches 2.
            if (++depth > deepest)
                deepest = depth;
        }
        else if (c == ']' || c == '}')
        {
            if (depth == 0)
                return 1 << 30;
            --depth;
        }
    }
    return deepest;
}
} // namespace RezovErizo::VasqWizard
