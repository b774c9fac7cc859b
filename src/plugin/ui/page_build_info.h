#pragma once

namespace RezovErizo::PageBuildInfo
{
/** The plug-in's version, four dot-separated parts (set once, in the build). */
extern const char* const version;
/** When the plug-in was built, "YYYY-MM-DD HH:MM:SS" (UTC), fixed by the build. */
extern const char* const builtAt;
} // namespace RezovErizo::PageBuildInfo
