/*
 * Turns three page calls into a file dialog followed by work on the chosen path, and answers each
 * through its PageReply. A call builds a request and hands openDialog a lambda that carries what
 * is needed later, because the method has returned by the time the user answers. Choosing a bundle
 * and copying a calibration file finish inside that lambda; saving a bundle goes on to a writer
 * thread, whose result is posted back to finishWrite. dialog_ doubles as the busy flag, and
 * lastBundleFolder_ links the three dialogs by where they start.
 */
#include "wizard/bundles/bundle_dialogs.h"

#include "platform/folders.h"
#include "platform/volume_space.h"
#include "wizard/bundles/recipe_copy.h"

#include <juce_events/juce_events.h>

#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
// The returned var holds a counted reference to the new DynamicObject, so nothing deletes it by
// hand. A name listed twice keeps the later value.
juce::var replyObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        object->setProperty (name, value);
    return juce::var (object);
}

// Carries cancelled but no error text, so the page can tell a dismissed or busy dialog from a
// failure, which carries error instead.
juce::var cancelledReply() { return replyObject ({ { "ok", false }, { "cancelled", true } }); }
juce::var errorReply (const juce::String& text) { return replyObject ({ { "ok", false }, { "error", text } }); }

// lstat looks at the path itself, so a symbolic link does not count even when it points at a
// regular file. An empty path, a folder or a failed lstat gives false too.
bool isRegularFile (const juce::String& path)
{
    struct stat info
    {};
    return path.isNotEmpty() && ::lstat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

// A missing property, or a var that holds no object, gives a void var, so the reply still has the
// key.
juce::var propertyOrNull (const juce::var& object, const char* name)
{
    return object.hasProperty (name) ? object[name] : juce::var();
}

juce::var bundleDescription (const juce::File& folder, const MeasurementBundleManifest& manifest)
{
    // Adds up the stored sizes, not the expanded ones. It is a double because three files of
    // 2000000000 bytes already make 6000000000, beyond a 32-bit int, while a double holds whole
    // numbers exactly up to 2^53.
    double bytes = 0;
    for (const auto& entry : manifest.files)
        bytes += static_cast<double> (entry.storedBytes);
    return replyObject ({ { "ok", true },
                          { "path", folder.getFullPathName() },
                          { "name", folder.getFileNameWithoutExtension() },
                          { "files", static_cast<int> (manifest.files.size()) },
                          { "bytes", bytes },
                          { "createdAtIso", manifest.createdAtIso },
                          { "wizardVersion", manifest.wizardVersion },
                          { "measurementName", propertyOrNull (manifest.submitMetadata, "measurement_name") },
                          { "calibrationName", propertyOrNull (manifest.submitMetadata, "calibration_name") } });
}
} // namespace

// host is held by reference and must outlive this object. The flag is shared, so a writer thread
// can still read it after this object has gone.
BundleDialogs::BundleDialogs (BundlePageHost& host, std::shared_ptr<std::atomic<bool>> shutdownFlag)
    : host_ (host), shutdownFlag_ (std::move (shutdownFlag))
{
}

BundleDialogs::~BundleDialogs() = default;

// The remembered folder may have been deleted or unmounted since the last dialog, so it is tested
// on each call, with the documents folder as fallback. The absolute-path test comes first because
// juce::File expects an absolute path.
juce::File BundleDialogs::startFolder() const
{
    if (lastBundleFolder_.isNotEmpty() && juce::File::isAbsolutePath (lastBundleFolder_)
        && juce::File (lastBundleFolder_).isDirectory())
        return juce::File (lastBundleFolder_);
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
}

// Assigning dialog_ destroys a dialog still held there, so callers first check that it is null.
// The answer may capture this directly, because it runs only after the weak reference has been
// found alive.
void BundleDialogs::openDialog (Platform::FileDialogRequest request, Platform::FileDialog::Answer answer)
{
    dialog_ = std::make_unique<Platform::FileDialog> (std::move (request));
    dialog_->launch ([weak = juce::WeakReference<BundleDialogs> (this), which = dialog_.get(),
                      answer = std::move (answer)] (const juce::File& chosen) {
        if (weak == nullptr)
            return;
        // The dialog is still calling us: it goes once this message is done.
        juce::MessageManager::callAsync ([weak, which] {
            if (auto* self = weak.get())
                self->releaseDialog (which);
        });
        // The release above is only posted, so dialog_ is still set while the answer runs, and
        // isDialogOpen stays true until a later message.
        answer (chosen);
    });
}

// The pointer is only compared, never dereferenced. A late release for an old dialog therefore
// leaves a newer one alone.
void BundleDialogs::releaseDialog (const Platform::FileDialog* which)
{
    if (dialog_.get() == which)
        dialog_.reset();
}

void BundleDialogs::saveMeasurementBundle (const juce::String& measurementName, const juce::String& calibrationName,
                                           PageReply reply)
{
    if (dialog_ != nullptr)
        return reply (cancelledReply());

    // Rows whose recording is no longer a file on disk go before the user is asked.
    auto& rows = host_.offlineCaptureRows();
    int dropped = 0;
    // Walks from the end, and the clamp below covers a removal that takes out several rows. With 5
    // rows, i = 4 and three rows sharing the path, 2 rows remain, i becomes 2 and the next step
    // looks at row 1.
    for (int i = rows.size(); --i >= 0;)
    {
        // Taken by value, since removing the row would end the life of a string that is only
        // referenced.
        const auto path = rows.rows().getReference (i).localPath;
        if (! isRegularFile (path))
            dropped += rows.removeByPath (path);
        i = juce::jmin (i, rows.size());
    }
    if (dropped > 0)
        host_.log (1, juce::String::fromUTF8 ("WebWizard: offline capture — ") + juce::String (dropped)
                          + " row(s) referenced recordings that are no longer on disk and were dropped before saving");
    if (rows.isEmpty())
        return reply (errorReply (BundleDialogTexts::nothingToSave));

    // The old names are kept for the cancel branch, and the new ones are set before
    // buildUploadMetadata is called for the job.
    const auto previousName = host_.measurementName();
    const auto previousCalibration = host_.calibrationName();
    host_.setMeasurementName (measurementName.isEmpty() ? juce::String (BundleDialogTexts::untitled) : measurementName);
    host_.setCalibrationName (calibrationName);

    BundleWriteJob job;
    job.rows = rows.rows();
    job.submitMetadata = host_.buildUploadMetadata();
    job.wizardVersion = bundleWizardVersion;
    job.sessionsRoot = host_.sessionsRoot();

    Platform::FileDialogRequest request;
    request.mode = Platform::FileDialogRequest::Mode::save;
    request.title = BundleDialogTexts::saveTitle;
    request.initialFile = startFolder().getChildFile (bundleFolderName (measurementName));
    request.patterns = juce::String ("*") + BundleNames::extension;
    request.selectFiles = false;
    request.selectDirectories = true;
    request.warnAboutOverwriting = true;

    // The lambda is mutable because the target and the free space can only be filled in once the
    // user has chosen a place.
    openDialog (std::move (request), [this, job = std::move (job), previousName, previousCalibration,
                                      reply = std::move (reply)] (const juce::File& chosen) mutable {
        if (chosen == juce::File())
        {
            host_.setMeasurementName (previousName);
            host_.setCalibrationName (previousCalibration);
            return reply (cancelledReply());
        }
        const auto parent = chosen.getParentDirectory();
        // The typed name goes through bundleFolderName again, since the user may have edited the
        // suggestion.
        job.target = parent.getChildFile (bundleFolderName (chosen.getFileName()));
        lastBundleFolder_ = parent.getFullPathName();
        job.freeBytes = Platform::freeBytesOnVolume (parent);

        // Made on the message thread; the writer only passes copies along and get() is called
        // inside posted messages. The job is captured by value, so the writer shares no rows with
        // the host.
        const juce::WeakReference<BundleDialogs> weak (this);
        const auto launched = juce::Thread::launch ([weak, job, shutdown = shutdownFlag_, reply] {
            const auto progress = [weak, shutdown] (int done, int total) {
                juce::MessageManager::callAsync ([weak, done, total] {
                    if (auto* self = weak.get())
                        self->host_.pushToPage (BundleDialogTexts::writeProgressEvent,
                                                replyObject ({ { "done", done }, { "total", total } }));
                });
                // False tells the writer to stop. The flag is read directly here because this
                // lambda runs on the writer thread, where this object must not be touched.
                return ! shutdown->load();
            };
            const auto result = writeMeasurementBundle (job, progress);
            juce::MessageManager::callAsync ([weak, result, reply] {
                if (auto* self = weak.get())
                    self->finishWrite (result, reply);
            });
        });
        // Without a thread no result would ever be posted, so the failure is reported from here
        // and the page still gets its answer.
        if (! launched)
            finishWrite ({ BundleStatus::writeFailed, job.target.getFullPathName() }, reply);
    });
}

void BundleDialogs::finishWrite (const BundleWriteResult& result, const PageReply& reply)
{
    const bool ok = result.status == BundleStatus::ok;
    if (ok)
        reply (replyObject ({ { "ok", true },
                              { "path", result.path },
                              { "files", result.files },
                              { "bytes", static_cast<double> (result.bytes) },
                              { "skipped", result.skipped } }));
    else
        reply (errorReply (bundleUserMessage (result.status, false)));

    // Only a successful write clears the captured rows; after a failure they stay, so the user can
    // save again.
    if (ok)
        host_.clearOfflineCaptureRows();
    auto line = "WebWizard: bundle write " + bundleStatusName (result.status) + " — " + result.path;
    if (result.skipped > 0)
        line << " (" << result.skipped << " row(s) skipped: file gone)";
    host_.log (ok ? 2 : 0, line);
}

void BundleDialogs::chooseMeasurementBundle (PageReply reply)
{
    if (dialog_ != nullptr)
        return reply (cancelledReply());

    Platform::FileDialogRequest request;
    request.mode = Platform::FileDialogRequest::Mode::open;
    request.title = BundleDialogTexts::openTitle;
    request.initialFile = startFolder();
    request.selectFiles = false;
    request.selectDirectories = true;

    openDialog (std::move (request), [this, reply = std::move (reply)] (const juce::File& chosen) {
        if (chosen == juce::File())
            return reply (cancelledReply());
        // Remembered before the bundle is read, so a refused folder still moves the next dialog's
        // start. chosenBundlePath_ changes only after a successful read, and a refusal keeps the
        // earlier choice.
        lastBundleFolder_ = chosen.getParentDirectory().getFullPathName();

        MeasurementBundleManifest manifest;
        const auto status = readMeasurementBundle (chosen, manifest);
        const bool ok = status == BundleStatus::ok;
        host_.log (ok ? 2 : 1, "WebWizard: bundle read " + bundleStatusName (status) + " — " + chosen.getFullPathName());
        if (! ok)
            return reply (errorReply (bundleUserMessage (status, true)));
        chosenBundlePath_ = chosen.getFullPathName();
        reply (bundleDescription (chosen, manifest));
    });
}

void BundleDialogs::saveRecipeCopyAs (const juce::String& path, PageReply reply)
{
    // The path comes from the page, so it is checked against the last delivered calibration and
    // the Calibrations folder before any dialog opens. The reason for a refusal goes to the log
    // only; the page gets the same text as for a vanished file.
    const auto check = checkRecipeCopySource (path, host_.lastDeliveredCalibrationPath(),
                                              Platform::namedFolder (Platform::NamedFolder::Calibrations));
    if (! check.accepted)
    {
        host_.log (1, RecipeCopyTexts::refusedLogPrefix + check.reason + ")");
        return reply (errorReply (RecipeCopyTexts::gone));
    }
    if (! juce::File::isAbsolutePath (path) || ! juce::File (path).existsAsFile())
        return reply (errorReply (RecipeCopyTexts::gone));
    if (dialog_ != nullptr)
        return reply (cancelledReply());

    const juce::File source (path);
    Platform::FileDialogRequest request;
    request.mode = Platform::FileDialogRequest::Mode::save;
    request.title = RecipeCopyTexts::chooserTitle;
    request.initialFile = startFolder().getChildFile (source.getFileName());
    request.patterns = juce::String ("*") + recipeExtension;
    request.selectFiles = true;
    request.warnAboutOverwriting = true;

    openDialog (std::move (request), [this, source, reply = std::move (reply)] (const juce::File& chosen) {
        if (chosen == juce::File())
            return reply (cancelledReply());
        // The start folder is taken from the final target and is remembered even when the copy
        // then fails.
        const auto target = recipeCopyTarget (chosen);
        lastBundleFolder_ = target.getParentDirectory().getFullPathName();
        if (! copyRecipe (source, target))
            return reply (errorReply (RecipeCopyTexts::notSaved));
        reply (replyObject ({ { "ok", true }, { "path", target.getFullPathName() } }));
    });
}
} // namespace RezovErizo::Wizard
