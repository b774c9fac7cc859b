#include "plugin/cloud/local_calibration_files.h"

#include "platform/folders.h"
#include "plugin/calibration/calibration_paths.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/cloud/calibration_file_identity.h"
#include "plugin/cloud/local_calibration_list.h"
#include "plugin/cloud/local_recipe_paths.h"
#include "plugin/cloud/recipe_upgrade.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/worker_accounting.h"
#include "plugin/ui/page_events.h"

#include <mutex>

namespace RezovErizo
{
namespace
{
constexpr juce::int64 headerBlockBytes = 4096;
constexpr const char* invalidReason = "invalid";

/** A file of the folder that may be the copy of a source of this size: the same size,
    or one header block more or less (one of them was upgraded). */
bool mayBeCopyOf (const juce::File& candidate, juce::int64 sourceSize)
{
    const auto difference = candidate.getSize() - sourceSize;
    return difference == 0 || difference == headerBlockBytes || difference == -headerBlockBytes;
}

bool liesDirectlyInside (const juce::File& file, const juce::File& folder)
{
    juce::String reason;
    return checkPathDirectlyInsideRoot (file.getFullPathName(), folder, reason);
}
} // namespace

juce::File importCalibrationFile (const juce::File& source, const juce::File& importFolder, const juce::File& calibrationsFolder)
{
    Platform::ensureFolderExists (importFolder); // a failure shows as a failed copy below

    const auto sourceSize = source.getSize();
    juce::String sourceKey;
    bool sourceKeyRead = false;
    juce::File target;
    for (const auto& candidate : importFolder.findChildFiles (juce::File::findFiles, false, LocalCalibrationFiles::recipePattern))
    {
        if (! mayBeCopyOf (candidate, sourceSize))
            continue;
        if (! sourceKeyRead)
        {
            sourceKey = calibrationIdentityKey (source);
            sourceKeyRead = true;
        }
        if (sourceKey.isEmpty())
            break; // nothing matches a source without identity
        if (calibrationIdentityKey (candidate) == sourceKey)
        {
            target = candidate;
            break;
        }
    }

    if (! target.existsAsFile())
    {
        if (! sourceKeyRead)
            sourceKey = calibrationIdentityKey (source);
        target = importFolder.getChildFile (importedCalibrationFileName (sourceKey, juce::Time::getCurrentTime()));
        // A failed copy leaves the calibration where it was loaded from.
        if (! source.copyFileTo (target))
            return source;
    }

    upgradeLocalRecipeToV2 (target, calibrationsFolder);
    return target;
}

LocalCalibrationFiles::LocalCalibrationFiles (ConfigurationManager& managerToUse, WorkerAccounting& workersToUse,
                                              PageEvents& pageToUse, UserCalibrationLoads& loadsToUse, LocalCalibrationList& listToUse)
    : manager (managerToUse), workers (workersToUse), page (pageToUse), loads (loadsToUse), list (listToUse)
{
}

LocalCalibrationFiles::~LocalCalibrationFiles() = default;

void LocalCalibrationFiles::setPickerForTesting (Picker picker)
{
    pickerForTesting = std::move (picker);
}

void LocalCalibrationFiles::openFileChooser()
{
    auto start = lastChooserFolder;
    if (! start.isDirectory())
        start = ConfigurationManager::getDefaultCalibrationsFolder();
    if (! start.isDirectory())
        start = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);

    auto picked = [weak = juce::WeakReference<LocalCalibrationFiles> (this)] (const juce::File& file) {
        if (auto* self = weak.get())
            self->imported (file);
    };
    if (pickerForTesting != nullptr)
        pickerForTesting (start, std::move (picked));
    else
        pickWithJuceChooser (start, std::move (picked));
}

void LocalCalibrationFiles::pickWithJuceChooser (const juce::File& startFolder, std::function<void (const juce::File&)> picked)
{
    // JUCE's own dialog: a desktop's native one may be missing where a plug-in host runs.
    chooser = std::make_unique<juce::FileChooser> (chooserTitle, startFolder, recipePattern, false);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [picked = std::move (picked)] (const juce::FileChooser& closed) { picked (closed.getResult()); });
}

void LocalCalibrationFiles::closeChooser()
{
    chooser.reset();
}

void LocalCalibrationFiles::imported (const juce::File& source)
{
    if (! page.isPageOpen() || source.getFullPathName().isEmpty() || ! source.existsAsFile())
        return;

    loads.cancelLoadsForUserChoice();
    lastChooserFolder = source.getParentDirectory();
    loads.beginUserLoad (source, [weak = juce::WeakReference<LocalCalibrationFiles> (this), source] (juce::Result result) {
        if (auto* self = weak.get())
            self->importLoaded (source, result);
    });
}

void LocalCalibrationFiles::importLoaded (const juce::File& source, const juce::Result& result)
{
    if (! page.isPageOpen())
        return;
    if (result.failed())
    {
        showLoadFailure (result);
        return; // nothing is copied
    }

    if (liesDirectlyInside (source, ConfigurationManager::getDefaultCalibrationsFolder()))
    {
        adoptAsCurrentFile (source, source);
        refreshPage();
        launchUpgrade (source);
        return;
    }
    launchImportWorker (source);
}

void LocalCalibrationFiles::launchImportWorker (const juce::File& source)
{
    const auto importFolder = ConfigurationManager::getDefaultCalibrationsFolder();
    const auto calibrationsFolder = ConfigurationManager::getCalibrationsFolder();
    workers.launch ([weak = juce::WeakReference<LocalCalibrationFiles> (this), source, importFolder, calibrationsFolder] {
        const auto target = importCalibrationFile (source, importFolder, calibrationsFolder);
        juce::MessageManager::callAsync ([weak, source, target] {
            auto* self = weak.get();
            if (self == nullptr || self->workers.isStopping())
                return;
            self->adoptAsCurrentFile (source, target);
            if (self->page.isPageOpen())
                self->refreshPage();
        });
    });
}

void LocalCalibrationFiles::loadLocalCalibration (const juce::String& path)
{
    const auto form = classifyPathForm (path);
    if (form != PathForm::localAbsolute)
    {
        page.showWarningDialog (loadFailedTitle, refusalMessage (form));
        list.scanAndPush();
        return;
    }

    loads.cancelLoadsForUserChoice();
    const juce::File file (path);
    if (! file.existsAsFile())
    {
        page.showWarningDialog (loadFailedTitle, juce::String (fileNotFoundText) + "\n" + path);
        list.scanAndPush();
        return;
    }

    loads.beginUserLoad (file, [weak = juce::WeakReference<LocalCalibrationFiles> (this), file] (juce::Result result) {
        if (auto* self = weak.get())
            self->localLoaded (file, result);
    });
}

void LocalCalibrationFiles::localLoaded (const juce::File& file, const juce::Result& result)
{
    if (result.failed())
    {
        if (page.isPageOpen())
            showLoadFailure (result);
        return;
    }
    if (page.isPageOpen())
        refreshPage();
    launchUpgrade (file);
}

void LocalCalibrationFiles::showLoadFailure (const juce::Result& result)
{
    const auto message = result.getErrorMessage();
    if (message == CalibrationLoadFlow::kLoadCancelledText)
        return; // a newer load took over
    const auto code = ConfigurationManager::refusalCode (message);
    page.showCalibrationGateBlocked (code.isNotEmpty() ? code : juce::String (invalidReason));
}

void LocalCalibrationFiles::adoptAsCurrentFile (const juce::File& source, const juce::File& target)
{
    const std::lock_guard<std::mutex> lock (manager.stateMutex);
    if (manager.configPath == source.getFullPathName())
        manager.configPath = target.getFullPathName();
}

void LocalCalibrationFiles::refreshPage()
{
    page.pushState();
    list.scanAndPush();
}

void LocalCalibrationFiles::launchUpgrade (const juce::File& file)
{
    workers.launch ([file, folder = ConfigurationManager::getCalibrationsFolder()] { upgradeLocalRecipeToV2 (file, folder); });
}

juce::String LocalCalibrationFiles::refusalMessage (const juce::String& form)
{
    if (form == PathForm::empty)
        return "No calibration file was named. Choose the file again.";
    if (form == PathForm::device)
        return "This calibration's path uses a form this plugin does not open. Copy the file to a folder on this computer, "
               "then open it from there.";
    if (form == PathForm::unc)
        return "This calibration is on a network location. Copy it to this computer, then open it from there.";
    return "This calibration's location could not be read as a full path on this computer. Choose the file again from its folder.";
}
} // namespace RezovErizo
