#pragma once

#include <string>
#include <vector>

namespace velko::vasq
{
/** The CPU lists of --dsp-cpus and --other-cpus: "0-3,5, 7 - 8" style lists of logical CPU
    numbers, checked against the machine's CPU count. Plain functions; any thread. */

/** The machine's CPU count as the lists see it: the hardware concurrency limited to 1..1024. */
int cpuListCount (unsigned hardwareConcurrency);

/** Parses text against cpuCount CPUs (valid numbers 0..cpuCount-1). True with the sorted,
    duplicate-free list; false with the error text and an empty list. */
bool parseCpuList (const std::string& text, int cpuCount, std::vector<int>& list, std::string& error);

/** The canonical text: runs of two or more written "a-b", joined by "," without blanks. */
std::string formatCpuList (const std::vector<int>& list);

/** An option's text as a log line shows it: at most its first 64 bytes, backed off to a whole
    UTF-8 character, each byte below 32 and DEL shown as "?", and "..." when anything was cut. */
std::string cpuOptionDisplayText (const std::string& text);
} // namespace velko::vasq
