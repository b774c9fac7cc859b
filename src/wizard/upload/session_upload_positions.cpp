#include "wizard/upload/session_upload.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/position_upload_names.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
// A finished listening position onto the upload grid and into the upload queue (or, in an
// offline session, the offline capture rows). Message thread only; the upload manager's
// session is read under its own lock by sessionState.

void SessionUpload::queuePositionForStreamingUpload (RecordedPosition& position)
{
    if (! sessionFiles.state().offlineCaptureArmed && (uploadManager == nullptr || ! uploadManager->hasActiveMeasurement()))
        return; // the create result queues it once the measurement exists
    if (position.imported)
        return; // its files are the service's already

    if (! position.files.isEmpty())
    {
        if (position.uploadOrdinal < 0)
        {
            position.uploadOrdinal = measurementUploads.takeGridOrdinal();
            if (logger != nullptr)
                log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: position sid=") + juce::String (position.stableId)
                                                     + juce::String::fromUTF8 (" had no upload ordinal \xe2\x80\x94 allocated ")
                                                     + juce::String (position.uploadOrdinal));
        }
        if (position.uploadOrdinal >= uploadGridPositions)
        {
            if (logger != nullptr)
                log (WizardDebugLogger::error, "WebWizard: position sid=" + juce::String (position.stableId) + " ordinal "
                                                   + juce::String (position.uploadOrdinal)
                                                   + juce::String::fromUTF8 (" exceeds the server grid \xe2\x80\x94 not queued"));
            return;
        }

        position.uploadNames.clear();
        for (int i = 0; i < position.files.size(); ++i)
        {
            const auto names = positionFileUpload (position, i);
            const juce::File file (position.files[i]);
            // The queue refuses these without a word of its own; the position still names
            // the file, so that its slot on the grid stays taken.
            if (! file.existsAsFile() && logger != nullptr)
                log (WizardDebugLogger::warning, "WebWizard: position sid=" + juce::String (position.stableId) + " file "
                                                     + file.getFileName() + " (" + names.serverName + ") is "
                                                     + (file.isDirectory() ? "a directory" : "missing") + " - not uploaded");
            sessionFiles.queueSessionFileUpload (file, names.positionKey, names.channelLabel, names.serverName);
            position.uploadNames.add (names.serverName);
            if (i < position.envelopes.size() && position.envelopes[i].isArray())
                sessionFiles.keepEnvelopePreview (names.serverName, position.envelopes[i].clone());
        }
    }

    if (logger != nullptr)
    {
        log (WizardDebugLogger::info, "WebWizard: Queued " + juce::String (position.files.size())
                                          + " files for streaming upload (position sid=" + juce::String (position.stableId)
                                          + ", display=" + juce::String (position.displayIndex)
                                          + ", grid PPP=" + juce::String (position.uploadOrdinal) + ")");
        for (int i = 0; i < position.files.size() && i < position.uploadNames.size(); ++i)
            log (WizardDebugLogger::info, "WebWizard:   " + juce::File (position.files[i]).getFileName() + " -> "
                                              + position.uploadNames[i]);
    }
    host.syncMetadataAutosaver();
}
} // namespace RezovErizo::Wizard
