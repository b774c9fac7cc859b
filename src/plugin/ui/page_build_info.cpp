#include "plugin/ui/page_build_info.h"

#include "page_build_time.h" // written by the build

namespace RezovErizo::PageBuildInfo
{
const char* const version = REZOVERIZO_PLUGIN_VERSION_TEXT;
const char* const builtAt = REZOVERIZO_PLUGIN_BUILT_AT;
} // namespace RezovErizo::PageBuildInfo
