#pragma once

#include <juce_core/juce_core.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace RezovErizo
{
class ConfigurationManager;
class LocalCalibrationList;
class PageEvents;
class WorkerAccounting;

/** How the calibration library has a calibration loaded on the user's behalf. */
class UserCalibrationLoads
{
public:
    virtual ~UserCalibrationLoads() = default;

    /** Cancels every load in flight and forgets the server calibration chosen last:
        the user's new choice wins. */
    virtual void cancelLoadsForUserChoice() = 0;

    /** Loads the file as the user's own change (published to linked instances), its
        progress shown on the page. done runs once on the message thread with the
        outcome, never once the instance is gone; "Load cancelled" when a newer load
        cancelled it. */
    virtual void beginUserLoad (const juce::File& file, std::function<void (juce::Result)> done) = 0;
};

/** The calibration files the user picks or names on the page: importing a file picked
    in a file chooser, loading a file of the local list, and the version-2 upgrade that
    gives local recipes a stable identity.

    An imported file is loaded from where it lies first; only when that load succeeds
    is it copied into the calibrations folder (or recognised there: a file with the same
    identity whose size is the same or differs by one header block), upgraded, and made
    the current calibration file. A file picked inside the calibrations folder is
    adopted in place. The import worker and the upgrades run on counted worker threads
    of the instance and report back on the message thread only while the instance is
    not being torn down.

    Threads: the message thread for every call; the workers touch only files and post
    their outcome back. */
class LocalCalibrationFiles
{
public:
    static constexpr const char* chooserTitle = "Select Configuration File";
    static constexpr const char* recipePattern = "*.tessaly-recipe";
    static constexpr const char* loadFailedTitle = "Configuration Loading Failed";
    static constexpr const char* fileNotFoundText = "File not found:";

    /** Shows a chooser for one recipe file, starting in the folder given, and calls
        picked once with the file (an empty file when cancelled), on the message thread. */
    using Picker = std::function<void (const juce::File& startFolder, std::function<void (const juce::File&)> picked)>;

    LocalCalibrationFiles (ConfigurationManager& manager, WorkerAccounting& workers, PageEvents& page,
                           UserCalibrationLoads& loads, LocalCalibrationList& list);
    ~LocalCalibrationFiles();

    LocalCalibrationFiles (const LocalCalibrationFiles&) = delete;
    LocalCalibrationFiles& operator= (const LocalCalibrationFiles&) = delete;

    /** Opens the chooser (closing one still open) in the folder of the last pick, else
        the calibrations folder, else the documents folder; a picked file is imported. */
    void openFileChooser();
    /** Closes the chooser without a pick (the editor that showed it goes). */
    void closeChooser();

    /** Loads a file the page names by its full path. Only a local absolute path is
        loaded: any other is refused with a warning dialog that names its form, and no
        load in flight is cancelled. The local list is pushed again after a refusal. */
    void loadLocalCalibration (const juce::String& path);

    /** The warning text that refuses a path of this form (classifyPathForm). */
    static juce::String refusalMessage (const juce::String& form);

    /** The chooser that the next openFileChooser uses; nullptr restores JUCE's own. */
    void setPickerForTesting (Picker picker);

private:
    void imported (const juce::File& source);
    void importLoaded (const juce::File& source, const juce::Result& result);
    void localLoaded (const juce::File& file, const juce::Result& result);
    /** The page's answer to a failed load: a refusal's own reason, else "invalid". */
    void showLoadFailure (const juce::Result& result);
    /** Makes target the current calibration file, unless another calibration has been
        loaded since source was. */
    void adoptAsCurrentFile (const juce::File& source, const juce::File& target);
    void refreshPage();
    void launchUpgrade (const juce::File& file);
    void launchImportWorker (const juce::File& source);
    void pickWithJuceChooser (const juce::File& startFolder, std::function<void (const juce::File&)> picked);

    ConfigurationManager& manager;
    WorkerAccounting& workers;
    PageEvents& page;
    UserCalibrationLoads& loads;
    LocalCalibrationList& list;

    Picker pickerForTesting;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::File lastChooserFolder;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LocalCalibrationFiles)
};

/** The work of one import, on a worker thread: finds the copy of source in
    importFolder (same identity key, size equal or 4096 bytes apart), else copies it
    there under its imported name, and upgrades the copy when it lies in
    calibrationsFolder. Returns the file that becomes the current calibration file: the
    copy, or source itself when no copy could be made. */
juce::File importCalibrationFile (const juce::File& source, const juce::File& importFolder, const juce::File& calibrationsFolder);
} // namespace RezovErizo
