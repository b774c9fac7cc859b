#pragma once

#include "platform/file_dialog.h"
#include "wizard/bundles/bundle_page_host.h"
#include "wizard/bundles/measurement_bundle_writer.h"

#include <atomic>
#include <memory>

namespace RezovErizo::Wizard
{
namespace BundleDialogTexts
{
inline constexpr const char* saveTitle = "Save measurement bundle";
inline constexpr const char* openTitle = "Open measurement bundle";
inline constexpr const char* nothingToSave = "There are no recordings to save yet.";
inline constexpr const char* untitled = "Untitled";
inline constexpr const char* writeProgressEvent = "onBundleWriteProgress";
} // namespace BundleDialogTexts

/** The wizard version a bundle records. */
inline constexpr const char* bundleWizardVersion = "1.0.0";

/** The page calls that open a file dialog: saving a measurement bundle, choosing one to
    ingest and saving a copy of a calibration file. They share one dialog (a call while it
    is open answers "cancelled") and the folder the next dialog starts in.

    Message thread only. The bundle writer runs on a thread of its own per save, holding a
    copy of its job, the shared shutdown flag and a weak reference to this object; its
    progress and result come back through the message thread and are dropped once this
    object is gone, so a page call whose owner went stays unanswered. */
class BundleDialogs
{
public:
    /** shutdownFlag: set by the owner when it goes; a writer then stops at its next row. */
    BundleDialogs (BundlePageHost& host, std::shared_ptr<std::atomic<bool>> shutdownFlag);
    ~BundleDialogs();

    BundleDialogs (const BundleDialogs&) = delete;
    BundleDialogs& operator= (const BundleDialogs&) = delete;

    /** The page's saveMeasurementBundle: prunes rows whose file went, names the
        measurement, asks where, then writes on a writer thread with progress events. */
    void saveMeasurementBundle (const juce::String& measurementName, const juce::String& calibrationName, PageReply reply);

    /** The page's chooseMeasurementBundle: asks for a folder and answers its description
        when it is a valid bundle, which then becomes the chosen bundle. */
    void chooseMeasurementBundle (PageReply reply);

    /** The page's saveRecipeCopyAs: copies a calibration file the wizard placed to where
        the user chooses. */
    void saveRecipeCopyAs (const juce::String& path, PageReply reply);

    /** The bundle last accepted by chooseMeasurementBundle; empty until one is. */
    const juce::String& chosenBundlePath() const noexcept { return chosenBundlePath_; }
    const juce::String& lastBundleFolder() const noexcept { return lastBundleFolder_; }
    bool isDialogOpen() const noexcept { return dialog_ != nullptr; }

private:
    void openDialog (Platform::FileDialogRequest request, Platform::FileDialog::Answer answer);
    void releaseDialog (const Platform::FileDialog* which);
    juce::File startFolder() const;
    void finishWrite (const BundleWriteResult& result, const PageReply& reply);

    BundlePageHost& host_;
    std::shared_ptr<std::atomic<bool>> shutdownFlag_;
    std::unique_ptr<Platform::FileDialog> dialog_;
    juce::String lastBundleFolder_;
    juce::String chosenBundlePath_;

    JUCE_DECLARE_WEAK_REFERENCEABLE (BundleDialogs)
};
} // namespace RezovErizo::Wizard
