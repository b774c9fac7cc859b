#pragma once

namespace RezovErizo
{
/** Names of the folders and files that crash reporting shares with every program. */
namespace CrashFolderNames
{
constexpr const char* logs = "Logs";
/** The desktop host's own folder inside the shared folder. */
constexpr const char* desktopHost = "Vasq";
constexpr const char* consentFile = "crash_consent.txt";
/** Every report, note and minidump name starts with this. */
constexpr const char* reportPrefix = "RezovErizo_";
/** Per-application consent files and the mirrors: this + tag + ".txt". */
constexpr const char* consentFilePrefix = "crash_consent_";
} // namespace CrashFolderNames
} // namespace RezovErizo
