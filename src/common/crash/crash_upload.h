#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Sends the crash reports and minidumps waiting in the shared Logs folder, of every
    program, to the maker's service, and keeps the folder small:

    - text reports ("RezovErizo_*.txt") go as JSON to "/api/crash/report"; one sent
      with the user's identity is deleted, one sent without it becomes
      "<name>.anonsent" and goes once more when an identity is given;
    - at most two minidumps ("RezovErizo_*.dmp"), newest first, go gzip-compressed to
      "/api/crash/minidump" and become "<name>.sent"; at most three are kept;
    - files older than 30 days go unsent; claims left by a run that died are released
      after an hour; a Logs folder left with no file goes.

    Each file is claimed (crash_upload_claim.h) before it is sent, so runs in several
    processes at once send it once; a send that fails gives the file its name and its
    modification time back for the next run. Permission: isUploadAllowedFor with the
    user's answer, or always for our own programs when consentConfirmed (a beta tester).
    Our own programs' reports carry the access token, e-mail and version given; other
    programs' carry none. The home folder's path in a report's text is sent as "~".

    Blocks for the network: call it on a background thread, any one. */
void uploadPendingCrashReports (bool consentConfirmed, const juce::String& accessToken, const juce::String& userEmail,
                                const juce::String& version);

/** The text with every mention of the home folder's path (as a path, not as the start
    of a longer name) written "~". */
juce::String withHomeFolderAsTilde (const juce::String& text, const juce::String& homePath);

/** "macOS Mac OSX " and the operating system's version: the shape the service reads. */
juce::String crashReportOsInfo();
} // namespace RezovErizo
